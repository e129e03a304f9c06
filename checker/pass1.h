// Module pass1: Phase 1, blocks and sizes.
#pragma once

#include <cstdint>

void pass1();
uint64_t pass1_founddirs();
uint64_t pass1_foundfiles();
