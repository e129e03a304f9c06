// Recognising and formatting a volume.
#include "volimpl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ochre::vol {

using namespace impl;

// Any verdict but NOT_OCHRE counts as a volume, so true does not mean the volume can be opened. A
// device without blocks is a plain no, as it has no block 0 to read.
Status vol_probe(BlockDev &dev, bool *isvolume) {
    *isvolume = false;
    if (dev.blocks() == 0) {
        return ok();
    }
    ochre_superblock sb;
    Status ds = dev.read(0, &sb);
    if (!ds.ok()) {
        return ds;
    }
    convert(sb);
    *isvolume = sbverdict(sb, dev.blocks()) != SbVerdict::NOT_OCHRE;
    return ok();
}

// Takes over the device. Every argument is checked before the first write, and the superblock goes
// last, once what it describes is in place.
Status vol_format(std::unique_ptr<BlockDev> dev, const FormatOptions &opt, VolumeHandle *out) {
    const std::string path = dev->path();
    VOL_TRY(vol_checklabel(opt.label));
    if (!dev->writable()) {
        return fail(EROFS, path + ": open read-only");
    }
    // A size left at 0 is cut to what the format holds, while a size asked for beyond that is
    // refused below.
    uint32_t n = opt.nblocks != 0 ? opt.nblocks : std::min(dev->blocks(), OCHRE_MAXBLOCKS);
    if (n > dev->blocks()) {
        return fail(ENOSPC, path + ": " + std::to_string(n) + " blocks asked for, the image has " +
                                std::to_string(dev->blocks()));
    }
    if (n > OCHRE_MAXBLOCKS) {
        return fail(EINVAL, path + ": " + std::to_string(n) +
                                " blocks is more than the format holds (" +
                                std::to_string(OCHRE_MAXBLOCKS) + ")");
    }
    uint32_t m = OCHRE_FREEMAPBLOCKS(n);
    uint32_t rootdata = firstdata(n);
    if (n < VOL_MINBLOCKS || rootdata >= n) {
        return fail(EINVAL, path + ": " + std::to_string(n) + " blocks is too small for a volume");
    }

    // The root's block of entries, then the bitmap, the root inode, and the superblock last.
    uint8_t buf[BS];
    // The root is its own parent, so both its "." and ".." name it.
    newdirblock(buf, OCHRE_ROOTDIR_INO, OCHRE_ROOTDIR_INO);
    auto put = [&](uint32_t b, const void *data) -> Status {
        Status ds = dev->write(b, data);
        return ds;
    };
    VOL_TRY(put(rootdata, buf));
    for (uint32_t i = 0; i < m; i++) {
        uint8_t map[BS] = {};
        uint64_t lo = uint64_t{i} * OCHRE_FREEMAPBITS;
        // A set bit marks a block as not free, including those past the volume's end, so that they
        // are not handed out. With rootdata 5 and n 100, bits 0 to 5 and 100 upward are set, 6 to
        // 99 clear. A range wholly between the two needs no loop.
        bool allfree = lo > rootdata && lo + OCHRE_FREEMAPBITS <= n;
        for (uint32_t bit = 0; !allfree && bit < OCHRE_FREEMAPBITS; bit++) {
            uint64_t b = lo + bit;
            if (b <= rootdata || b >= n) {
                setbit(map, bit);
            }
        }
        VOL_TRY(put(OCHRE_FREEMAP_START + i, map));
    }
    ochre_inode root{};
    root.oi_size = BS;
    root.oi_type = OCHRE_TYPE_DIR;
    // Two links, as for a new directory in vol_mkdir; here "." and ".." account for them.
    root.oi_linkcount = 2;
    root.oi_direct[0] = rootdata;
    convert(root);
    VOL_TRY(put(OCHRE_ROOTDIR_INO, &root));
    ochre_superblock sb{};
    sb.sb_magic = OCHRE_MAGIC;
    sb.sb_nblocks = n;
    // The label's length was checked at the top, and the zeroed struct pads the rest of the field.
    std::memcpy(sb.sb_volname, opt.label.data(), opt.label.size());
    convert(sb);
    VOL_TRY(put(0, &sb));
    return vol_opendev(std::move(dev), out);
}

} // namespace ochre::vol
