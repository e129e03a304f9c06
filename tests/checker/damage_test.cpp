// Random damage: generated volumes whose metadata blocks get random bytes overwritten, each
// checked twice. The checker must never crash, hang, trip an invariant or a sanitizer, and
// must end with a status from 0 to 3; a repair (status 1) must leave a volume that the next
// run finds clean.
//
// OCHRE_DAMAGE_CASES sets the number of cases per test (the default keeps the suite quick);
// OCHRE_DAMAGE_SEED the first seed. OCHRE_DAMAGE_REFERENCE names the fault-injecting build of
// another checker (an earlier version, say): each case then also runs it and this build's
// one on copies, twice, and requires the same output, status, blocks written and image.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;
using Node = VolumeBuilder::Node;

uint32_t envnumber(const char *name, uint32_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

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

bool sanitizerreport(const std::string &err) {
    return err.find("runtime error") != std::string::npos ||
           err.find("AddressSanitizer") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos ||
           err.find("internal error") != std::string::npos;
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The run's output with the image's path, which the disk layer's messages name, hidden.
std::string transcript(const kit::RunResult &r, const std::string &image) {
    std::string text = r.ending() + "\n" + r.out + "--\n" + r.err + "-- wrote";
    for (size_t at = text.find(image); at != std::string::npos; at = text.find(image, at)) {
        text.replace(at, image.size(), "IMAGE");
    }
    for (uint32_t b : r.writes()) {
        text += " " + std::to_string(b);
    }
    return text;
}

// Two runs of the reference checker and of this build's, each on its own copy of the image.
void comparewith(const std::string &reference, const kit::TempDir &tmp, const std::string &path) {
    std::string ref = tmp.file("reference.img");
    std::string cur = tmp.file("current.img");
    std::filesystem::copy_file(path, ref);
    std::filesystem::copy_file(path, cur);
    for (int run = 1; run <= 2; run++) {
        kit::RunResult r = kit::run_traced(reference, {ref});
        kit::RunResult c = kit::run_traced(kit::faulty_checker_path(), {cur});
        EXPECT_EQ(transcript(c, cur), transcript(r, ref)) << "run " << run;
        EXPECT_TRUE(contents(cur) == contents(ref)) << "images differ after run " << run;
    }
}

void runcase(uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    kit::TempDir tmp;
    std::string path = tmp.file("damaged.img");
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
    SCOPED_TRACE("damage" + what);

    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(60000);
    if (const char *reference = getenv("OCHRE_DAMAGE_REFERENCE")) {
        comparewith(reference, tmp, path);
    }
    kit::RunResult first = kit::run_checker(path, opt);
    ASSERT_TRUE(first.exited && !first.timed_out && !first.output_cut) << first.describe();
    ASSERT_LE(first.status, 3) << first.describe();
    ASSERT_FALSE(sanitizerreport(first.err)) << first.describe();

    kit::RunResult second = kit::run_checker(path, opt);
    ASSERT_TRUE(second.exited && !second.timed_out && !second.output_cut) << second.describe();
    ASSERT_LE(second.status, 3) << second.describe();
    ASSERT_FALSE(sanitizerreport(second.err)) << second.describe();
    if (first.status <= 1) {
        // Everything reported was repaired: the next run has nothing left to do.
        EXPECT_EQ(second.status, 0) << "first run:\n"
                                    << first.describe() << "\nsecond run:\n"
                                    << second.describe();
        // And what it calls clean is a consistent volume, unless a directory with holes is
        // left (the only thing a clean run warns about).
        if (second.status == 0 && second.err.find("Warning: sparse") == std::string::npos) {
            Image img = Image::open(path);
            EXPECT_TRUE(kit::IsConsistent(img)) << first.describe();
        }
    }
}

class RandomDamage : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RandomDamage, NeverCrashesAndRepairsForGood) {
    uint32_t cases = envnumber("OCHRE_DAMAGE_CASES", 25);
    uint32_t first = envnumber("OCHRE_DAMAGE_SEED", 1) + GetParam() * 1000003u;
    for (uint32_t i = 0; i < cases && !HasFatalFailure(); i++) {
        runcase(first + i);
    }
}

// Twelve groups so that CTest spreads the cases over the cores.
INSTANTIATE_TEST_SUITE_P(Groups, RandomDamage, ::testing::Range(0u, 12u));

} // namespace
