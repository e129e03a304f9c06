// Loads block 0, refuses an image that is not an ochre volume or whose block count the rest
// of the check cannot trust, and repairs the volume name and the reserved area.
#include "sb.h"

#include "ochre.h"
#include "report.h"
#include "utils.h"

#include <cstring>

namespace {
ochre_superblock sb;
} // namespace

void sb_load() {
    ochre_readsb(0, &sb);
    // A count larger than the image would put the bitmap that it implies over real data,
    // and the bitmap comparison would overwrite it before any transfer failed.
    uint32_t imageblocks = ochre_imageblocks();
    switch (ochre::sbverdict(sb, imageblocks)) {
    case ochre::SbVerdict::NOT_OCHRE:
        report_stop<Problem::SB_NOT_OCHRE>();
    case ochre::SbVerdict::BAD_COUNT:
        report_stop<Problem::SB_BLOCKCOUNT_INVALID>(static_cast<unsigned long>(sb.sb_nblocks));
    case ochre::SbVerdict::PAST_IMAGE:
        report_stop<Problem::SB_BLOCKCOUNT_PAST_IMAGE>(static_cast<unsigned long>(sb.sb_nblocks),
                                                       static_cast<unsigned long>(imageblocks));
    case ochre::SbVerdict::OK:
        break;
    }
    ochre_setvolume(sb.sb_nblocks);
}

void sb_check() {
    bool changed = false;
    if (checknullstring(sb.sb_volname, OCHRE_VOLNAME_SIZE)) {
        report<Problem::SB_NAME_UNTERMINATED>();
        changed = true;
    }
    if (checkbadstring(sb.sb_volname)) {
        report<Problem::SB_NAME_ILLEGAL>();
        changed = true;
    }
    if (checkzeroed(sb.sb_reserved, sizeof(sb.sb_reserved))) {
        report<Problem::SB_RESERVED_NONZERO>();
        changed = true;
    }
    if (changed) {
        ochre_writesb(0, &sb);
    }
}

uint32_t sb_totalblocks() {
    return sb.sb_nblocks;
}

uint32_t sb_freemapblocks() {
    return OCHRE_FREEMAPBLOCKS(sb.sb_nblocks);
}

const char *sb_volname() {
    return sb.sb_volname;
}

void sb_reset() {
    memset(&sb, 0, sizeof sb);
}
