// Module pass1: Phase 1, blocks and sizes.
#pragma once

#include <cstdint>

void pass1();
uint64_t pass1_founddirs();
uint64_t pass1_foundfiles();
// Forgets the counts, as at the start of a run.
void pass1_reset();
