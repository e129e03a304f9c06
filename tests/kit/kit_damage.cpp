// The random volumes and damage of kit_damage.h.
#include "kit_damage.h"

#include "kit_builder.h"
#include "kit_image.h"
#include "ochreformat.h"

#include <random>
#include <set>
#include <vector>

namespace kit {

namespace {

using Node = VolumeBuilder::Node;

// A small random tree: nested directories, files from empty to past the direct pointers,
// hard links and free slots.
void randomtree(VolumeBuilder &b, std::mt19937 &rng) {
    std::vector<Node> dirs{b.root()};
    std::vector<Node> files;
    std::vector<uint32_t> used(1, 2); // entries per directory, "." and ".." included
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int nodes = 4 + static_cast<int>(pick(40));
    for (int i = 0; i < nodes; i++) {
        size_t d = pick(dirs.size());
        if (used[d] >= 1100) {
            continue;
        }
        std::string name = "n" + std::to_string(i);
        unsigned what = static_cast<unsigned>(pick(10));
        if (what < 3 && dirs.size() < 12) {
            dirs.push_back(b.mkdir(dirs[d], name));
            used.push_back(2);
        } else if (what < 8) {
            uint32_t blocks = pick(4) == 0 ? 10 + static_cast<uint32_t>(pick(20))
                                           : static_cast<uint32_t>(pick(4));
            uint32_t size = blocks * 512 - (blocks > 0 ? static_cast<uint32_t>(pick(512)) : 0);
            files.push_back(b.mkfile(dirs[d], name, size, static_cast<uint8_t>(i)));
        } else if (what == 8 && !files.empty()) {
            b.link(dirs[d], name, files[pick(files.size())]);
        } else {
            b.empty_slot(dirs[d]);
        }
        used[d]++;
    }
    // Now and then one large directory, so that its indirect block is in play too.
    if (pick(4) == 0) {
        Node big = b.mkdir(b.root(), "big");
        for (int i = 0; i < 130; i++) {
            b.mkfile(big, "e" + std::to_string(i), 0);
        }
    }
    b.extra_free(static_cast<uint32_t>(pick(30)));
}

struct Target {
    uint32_t block;
    bool dirinode;
    bool inode = false;
};

std::vector<Target> metadatablocks(const Image &img, const Layout &lay) {
    std::set<uint32_t> seen;
    std::vector<Target> out;
    auto add = [&](uint32_t b, bool dirinode, bool inode = false) {
        if (b != 0 && b < img.blocks() && seen.insert(b).second) {
            out.push_back({b, dirinode, inode});
        }
    };
    out.push_back({0, false});
    seen.insert(0);
    for (uint32_t i = 0; i < lay.bitmap_blocks; i++) {
        add(OCHRE_FREEMAP_START + i, false);
    }
    for (uint32_t ino : lay.inos) {
        bool dir = img.inode_type(ino) == OCHRE_TYPE_DIR;
        add(ino, dir, true);
        if (dir) {
            uint32_t blocks = (img.inode_size(ino) + 511) / 512;
            for (uint32_t j = 0; j < blocks && j < OCHRE_MAXFILEBLOCKS; j++) {
                add(img.data_block(ino, j), false);
            }
        }
    }
    for (uint32_t ind : lay.indirect) {
        add(ind, false);
    }
    return out;
}

} // namespace

std::string make_random_damaged(const std::string &path, uint32_t seed) {
    std::mt19937 rng(seed);
    VolumeBuilder b("rnd");
    randomtree(b, rng);
    Layout lay = b.build(path);
    std::string what;
    {
        Image img = Image::open(path);
        std::vector<Target> targets = metadatablocks(img, lay);
        int count = 1 + static_cast<int>(rng() % 6);
        for (int i = 0; i < count; i++) {
            const Target &t = targets[rng() % targets.size()];
            if (rng() % 4 == 0) {
                // A structural fault: a block pointer or an entry's inode number now names
                // another metadata block, so that blocks are shared between records.
                uint32_t other = targets[rng() % targets.size()].block;
                uint32_t at = t.inode ? 8 + 4 * static_cast<uint32_t>(rng() % 16)
                                      : 64 * static_cast<uint32_t>(rng() % 8);
                img.set_u32(t.block, at, other);
                what += " " + std::to_string(t.block) + "@" + std::to_string(at) +
                        ":=" + std::to_string(other);
                continue;
            }
            uint32_t off = rng() % 512;
            // The top byte of a directory's size makes it claim up to 67 million entries;
            // that case is checked on its own, since its warnings alone take a while.
            if (t.dirinode && off == 0) {
                off = 1;
            }
            auto value = static_cast<uint8_t>(
                rng() % 3 == 0 ? img.u8(t.block, off) ^ (1u << (rng() % 8)) : rng());
            img.set_u8(t.block, off, value);
            what += " " + std::to_string(t.block) + "@" + std::to_string(off) + "=" +
                    std::to_string(value);
        }
        img.sync();
    }
    return what;
}

} // namespace kit
