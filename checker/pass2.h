// Module pass2: Phase 2, the directory tree.
#pragma once

void pass2();
