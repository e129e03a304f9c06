// Module sb: the superblock, loaded and checked once; the only source of the volume's size.
#pragma once

#include <cstdint>

void sb_load();
void sb_check();
uint32_t sb_totalblocks();
uint32_t sb_freemapblocks();
const char *sb_volname();
// Forgets the superblock, as at the start of a run.
void sb_reset();
