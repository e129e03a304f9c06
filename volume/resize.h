// Growing and shrinking a volume in place, on a device already open for writing.
//
// The superblock's block count is the write that commits a size. A shrink writes it first and
// then the bitmap it implies. A grow within the blocks the bitmap already maps writes it first
// and then clears the new blocks' bits. A grow that needs more bitmap blocks first grows as far
// as the bitmap reaches, then, stage by stage, moves what lies where the new bitmap blocks go
// into free blocks, claims those blocks, writes the new bitmap blocks there and commits the
// stage's count. Every move claims its new blocks, writes them, switches the pointer or the
// entries that name the old ones, and only then frees the old ones; an inode that several
// entries name is copied whole (data too), so that until the last entry is switched each entry
// reaches a whole file of its own. A crash at any write leaves a volume of the old, an
// intermediate or the new size that the checker repairs without losing a file: at worst bitmap
// bits, link counts and ".." entries to correct.
#pragma once

#include "blockdev.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ochre::vol {

struct ResizeResult {
    uint32_t oldblocks = 0;
    uint32_t newblocks = 0;
    uint32_t moved = 0; // blocks moved out of the way of the bitmap
    bool wrote = false; // the device was written: a failure came from the device
};

// Resizes the volume on dev (clean, as the checker says) to nblocks: dev must already hold
// nblocks blocks for a grow. A shrink over blocks in use fails with EBUSY and *inway the paths
// of what uses them (sorted, each once), writing nothing; too little free space to move what
// is in the way of the bitmap gives ENOSPC; damage met on the way, EUCLEAN. Only a device
// error can stop it after its first write.
Status vol_resize(BlockDev &dev, uint32_t nblocks, ResizeResult *result,
                  std::vector<std::string> *inway);

} // namespace ochre::vol
