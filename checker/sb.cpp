// Loads block 0, refuses an image that is not an ochre volume or whose block count the rest
// of the check cannot trust, and repairs the volume name and the reserved area.
#include "sb.h"

#include "hostsupport.h"
#include "ochre.h"
#include "utils.h"

namespace {
ochre_superblock sb;
} // namespace

void sb_load() {
    ochre_readsb(0, &sb);
    if (sb.sb_magic != OCHRE_MAGIC) {
        fatal(EXIT_FATAL, "Not an ochre filesystem");
    }
    if (sb.sb_nblocks == 0 || sb.sb_nblocks > OCHRE_MAXBLOCKS) {
        fatal(EXIT_FATAL, "Invalid block count %lu in superblock",
              static_cast<unsigned long>(sb.sb_nblocks));
    }
    // A count larger than the image would put the bitmap that it implies over real data,
    // and the bitmap comparison would overwrite it before any transfer failed.
    uint32_t imageblocks = diskblocks();
    if (sb.sb_nblocks > imageblocks) {
        fatal(EXIT_FATAL, "Block count %lu in superblock is larger than the image (%lu blocks)",
              static_cast<unsigned long>(sb.sb_nblocks), static_cast<unsigned long>(imageblocks));
    }
}

void sb_check() {
    bool changed = false;
    if (checknullstring(sb.sb_volname, OCHRE_VOLNAME_SIZE)) {
        report(Level::Recov, "Volume name not null-terminated (fixed)");
        changed = true;
    }
    if (checkbadstring(sb.sb_volname)) {
        report(Level::Recov, "Volume name contains illegal characters (fixed)");
        changed = true;
    }
    if (checkzeroed(sb.sb_reserved, sizeof(sb.sb_reserved))) {
        report(Level::Recov, "Reserved section of superblock not zeroed (fixed)");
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
