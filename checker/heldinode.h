// An inode that a walk keeps for the whole time it spends below a directory, one per level
// of the current branch: its integer fields, and its waste tail only when that is not zero
// (after Phase 1 it is zero except in a block rewritten during the check), so that a deep
// tree costs little memory per level. full() gives the record back byte for byte.
#pragma once

#include "ochreformat.h"
#include "utils.h"

#include <algorithm>
#include <cstring>

// The fields of an inode before its waste tail, in the same layout.
struct ochre_inodecore {
    uint32_t oi_size;
    uint16_t oi_type;
    uint16_t oi_linkcount;
    uint32_t oi_direct[OCHRE_NDIRECT];
    uint32_t oi_indirect;
};
static_assert(sizeof(ochre_inodecore) == offsetof(ochre_inode, oi_waste));
static_assert(offsetof(ochre_inodecore, oi_indirect) == offsetof(ochre_inode, oi_indirect));

struct HeldInode {
    ochre_inodecore core;
    DomallocPtr<char> waste; // null when the tail is all zero

    void hold(const ochre_inode &in) {
        memcpy(&core, &in, sizeof core);
        waste.reset();
        if (std::any_of(in.oi_waste, in.oi_waste + sizeof in.oi_waste,
                        [](char c) { return c != 0; })) {
            waste = domalloc_array<char>(sizeof in.oi_waste);
            memcpy(waste.get(), in.oi_waste, sizeof in.oi_waste);
        }
    }

    ochre_inode full() const {
        ochre_inode in;
        memcpy(&in, &core, sizeof core);
        if (waste) {
            memcpy(in.oi_waste, waste.get(), sizeof in.oi_waste);
        } else {
            memset(in.oi_waste, 0, sizeof in.oi_waste);
        }
        return in;
    }
};
