// The volume library on volumes in memory: what it reads, what every change leaves (clean for
// the checker and the kit's judge), what a refusal leaves (the image as it was), and what a
// crash between any two writes leaves (a volume the checker repairs without losing anything
// that was there before).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "volfixture.h"

namespace {

using namespace ochre::vol;
using voltest::CheckedClean;
using voltest::kittree;
using voltest::Tree;

// The base volume of the tables: small files, one with an indirect block, a hard link, an
// empty directory, a nested one, and a directory whose last block is full.
kit::VolumeBuilder base() {
    kit::VolumeBuilder b("base");
    b.file("a/f", 100, 0x11);
    b.file("a/g", 9000, 0x22);
    b.hardlink("h", "a/f");
    b.dir("b");
    b.file("c/d/e", 3, 0x33);
    // Six names with "." and ".." make eight entries of 64 bytes, which fill one 512-byte block.
    // The next create in here must therefore add a block.
    auto full = b.dir("eight");
    for (int i = 0; i < 6; i++) {
        b.mkfile(full, "n" + std::to_string(i), 1, 0x44);
    }
    auto fifteen = b.dir("fifteen"); // 15 blocks of entries: the next one needs the indirect
    // 118 names with "." and ".." are 120 entries, eight to a block.
    for (int i = 0; i < 118; i++) {
        b.mkfile(fifteen, "m" + std::to_string(i), 0);
    }
    // The free space is bounded on both sides: CreateNoSpace needs less than a file of VOL_MAXFILE
    // bytes takes, while CreateWithIndirect needs room for 9000 bytes and their indirect block.
    b.extra_free(100);
    return b;
}

// Holds the image bytes in state and the open volume in vol. A test fills state through build or
// by hand and then opens it, and it may drop vol and open another volume on the same bytes.
// Members go in reverse order, so vol is destroyed while state and tmp still exist.
class Vol : public ::testing::Test {
  public:
    kit::TempDir tmp;
    std::shared_ptr<voltest::MemState> state;
    VolumeHandle vol;

    // The image goes through a file because the kit builds files and the device wants bytes.
    // memload makes a new MemState, so the write count starts at 0 and no crash is set. A volume
    // still open keeps the old MemState alive through its device until reopen drops it.
    void build(const kit::VolumeBuilder &b) {
        b.build(tmp.file("base.img"));
        state = voltest::memload(tmp.file("base.img"));
        reopen();
    }
    // The old volume is dropped before the new one opens, so the two never work on the same bytes
    // at once. A failed ASSERT_TRUE leaves this function, not the test that called it.
    void reopen(bool writable = true) {
        vol.reset();
        Status st = vol_opendev(voltest::memdev(state, writable), &vol);
        ASSERT_TRUE(voltest::Succeeded(st));
    }
    // Saves what the device has taken so far, without closing or flushing the volume first. Each
    // call overwrites the same file, so a path kept from an earlier call then names the newer
    // bytes.
    std::string save() {
        std::string path = tmp.file("vol.img");
        voltest::memsave(*state, path);
        return path;
    }
    // A change made through the returned Image does not reach state. Tests that damage a volume
    // call sync, load the file into state again and reopen.
    kit::Image image() { return kit::Image::open(save()); }
    // Uses EXPECT_TRUE because a fatal assertion cannot be used in a function that returns a
    // value. The number starts at 0 so that a failed lookup still returns something defined.
    uint32_t ino(std::string_view path) {
        uint32_t i = 0;
        Status st = vol_lookup(*vol, path, &i);
        EXPECT_TRUE(voltest::Succeeded(st)) << path;
        return i;
    }
};

TEST_F(Vol, FormatMakesAnEmptyCleanVolume) {
    state = voltest::memstate(5000);
    // Asking for 0 blocks takes the whole device, here 5000.
    ASSERT_VOL(vol_format(voltest::memdev(state), {.nblocks = 0, .label = "fresh"}, &vol));
    StatFs fs = vol_statfs(*vol);
    EXPECT_EQ(fs.nblocks, 5000u);
    // One bitmap block has 512 * 8 = 4096 bits, so 5000 blocks need two of them: 1 + 1 + 2 + 1 =
    // 5.
    EXPECT_EQ(fs.used, 5u); // superblock, root inode, two bitmap blocks, root's entries
    EXPECT_EQ(fs.label, "fresh");
    EXPECT_TRUE(CheckedClean(save()));
    std::vector<DirEntry> es;
    ASSERT_VOL(vol_readdir(*vol, VOL_ROOT, &es));
    ASSERT_EQ(es.size(), 2u);
    EXPECT_EQ(es[0].name, ".");
    EXPECT_EQ(es[1].name, "..");
}

TEST_F(Vol, FormatRefusesWhatCannotBeAVolume) {
    // device and asked are counts of blocks, and asked 0 means the device's own size. The rows
    // with a bad label use 100 blocks, a size the ENOSPC row shows to be one short of its request,
    // so the label alone is at fault.
    struct Case {
        uint32_t device, asked;
        std::string label;
        int error;
    } cases[] = {
        {3, 0, "", EINVAL},     // too small for a volume
        {100, 101, "", ENOSPC}, // more than the device
        {100, 0, std::string(32, 'x'), ENAMETOOLONG},
        {100, 0, "a:b", EINVAL},
    };
    for (const Case &c : cases) {
        auto s = voltest::memstate(c.device);
        VolumeHandle v;
        Status st = vol_format(voltest::memdev(s), {.nblocks = c.asked, .label = c.label}, &v);
        EXPECT_EQ(st.error, c.error) << c.device << " " << c.asked << " " << c.label;
        // The refusal has to come before the first write, so a device that cannot become a volume
        // keeps its bytes.
        EXPECT_EQ(s->writes, 0u);
    }
}

TEST_F(Vol, FilesOfEverySizeClassReadBackAndLeaveTheVolumeClean) {
    state = voltest::memstate(2000);
    ASSERT_VOL(vol_format(voltest::memdev(state), {}, &vol));
    // The sizes sit on both sides of each boundary: around one block of 512, and around 15 * 512 =
    // 7680, past which the data needs the indirect block. The empty file and the largest one are
    // the two ends.
    const uint32_t sizes[] = {0, 1, 511, 512, 513, 7680, 7681, 65536, VOL_MAXFILE};
    std::map<std::string, std::string> want;
    for (uint32_t size : sizes) {
        std::string data(size, '\0');
        for (uint32_t i = 0; i < size; i++) {
            data[i] = static_cast<char>(i * 7 + size);
        }
        std::string name = "s" + std::to_string(size);
        uint32_t ino;
        ASSERT_VOL(vol_create(*vol, VOL_ROOT, name, data.data(), data.size(), &ino));
        // The buffer is ten bytes longer than the file, so got shows that the read stopped at the
        // end of the file and not at the end of the buffer.
        std::string back(size + 10, 'x');
        size_t got;
        ASSERT_VOL(vol_read(*vol, ino, 0, back.data(), back.size(), &got));
        EXPECT_EQ(got, size);
        EXPECT_EQ(back.substr(0, got), data) << size;
        want["/" + name] = data;
    }
    // kittree reports the root as well, under "/", so the wanted map needs it too.
    want["/"] = "<dir>";
    EXPECT_EQ(kittree(image()), want);
    EXPECT_TRUE(CheckedClean(save()));
    Usage u;
    ASSERT_VOL(vol_usage(*vol, &u));
    EXPECT_EQ(u.files, std::size(sizes));
    EXPECT_EQ(u.dirs, 1u);
}

// What a pass over the tree finds, path by path: the entries of each directory, and for each
// entry what lookups, stat and reads give. Entries are visited in an order seeded by seed, so
// that passes side by side touch different blocks at once.
Tree readpass(Volume &v, unsigned seed, Status *failed) {
    Tree seen;
    std::mt19937 rng(seed);
    std::vector<std::pair<std::string, uint32_t>> todo{{"", VOL_ROOT}};
    std::string buf(VOL_MAXFILE, '\0');
    // Keeps the first failure in *failed and drops later ones. The pass goes on with the next
    // entry or directory, so the caller must look at *failed before it trusts the tree.
    auto check = [&](const Status &st) {
        if (!st.ok() && failed->ok()) {
            *failed = st;
        }
        return st.ok();
    };
    while (!todo.empty()) {
        auto [path, dir] = todo.back();
        todo.pop_back();
        std::vector<DirEntry> es;
        if (!check(vol_readdir(v, dir, &es))) {
            continue;
        }
        // Built before the shuffle below, so the listing keeps the order vol_readdir gave and can
        // be compared between passes with different seeds.
        std::string names;
        for (const DirEntry &e : es) {
            names += e.name + "=" + std::to_string(e.ino) + " ";
        }
        // The key of a listing ends in a slash and the key of an entry does not: "/d0/" holds the
        // names in d0, "/d0" its numbers. The root has no entry of its own, so it has the key "/"
        // alone.
        seen[path + "/"] = names;
        std::shuffle(es.begin(), es.end(), rng);
        for (const DirEntry &e : es) {
            if (e.name == "." || e.name == "..") {
                continue;
            }
            std::string at = path + "/" + e.name;
            uint32_t byname = 0, bypath = 0;
            Stat st;
            // Finds the same entry by its directory and by its full path. Both numbers go into the
            // record, so a pass where either lookup went wrong differs from the others.
            if (!check(vol_lookupat(v, dir, e.name, &byname)) ||
                !check(vol_lookup(v, at, &bypath)) || !check(vol_stat(v, byname, &st))) {
                continue;
            }
            std::string rec = std::to_string(byname) + " " + std::to_string(bypath) + " " +
                              std::to_string(st.links) + " " + std::to_string(st.size) + " " +
                              std::to_string(st.blocks);
            if (st.type == Type::Dir) {
                todo.emplace_back(at, byname);
            } else {
                // Odd pieces, so that reads start and end inside blocks.
                size_t done = 0, got = 1;
                // got starts at 1 just to enter the loop, and a read at the end of the file gives
                // 0 and ends it. A file of 20000 bytes comes in pieces of 7001, 7001 and 5998,
                // then 0.
                while (got != 0 && check(vol_read(v, byname, done, &buf[done], 7001, &got))) {
                    done += got;
                }
                // A hash stands in for the contents, which keeps the trees of all the threads
                // small.
                rec += " " + std::to_string(std::hash<std::string_view>()({buf.data(), done}));
            }
            seen[at] = rec;
        }
    }
    return seen;
}

TEST(VolThreads, ReadersSideBySideSeeWhatOneReaderSees) {
    // Over 16 MiB of image, so that the device's windows are replaced, and metadata blocks
    // more than the cache's slots apart, so that readers refill each other's slots.
    kit::TempDir tmp;
    kit::VolumeBuilder b("wide");
    for (uint32_t i = 0; i < 420; i++) {
        // The names are spread over d0 to d8 by i % 9, and the sizes run from 20000 to at most
        // 69999 bytes, so the files take many blocks of different counts.
        b.file("d" + std::to_string(i % 9) + "/f" + std::to_string(i), 20000 + i * 7919 % 50000,
               static_cast<uint8_t>(i + 1));
    }
    b.file("d0/sub/deeper/last", 3, 0x5a);
    std::string image = tmp.file("wide.img");
    b.build(image);
    VolumeHandle v;
    ASSERT_VOL(vol_open(image.c_str(), Access::ReadOnly, &v));
    // 32768 blocks of 512 bytes are 16 MiB. If the builder's volume came out smaller, the test
    // would pass without reaching the case it is for.
    ASSERT_GT(vol_statfs(*v).nblocks, 32768u);
    Status one;
    // This pass runs alone, before any thread starts, and is the measure for the others.
    Tree want = readpass(*v, 0, &one);
    ASSERT_VOL(one);
    // The 421 files have one key each, the 11 directories (d0 to d8, sub and deeper) have two, and
    // the root has one: 421 + 22 + 1 = 444.
    ASSERT_EQ(want.size(),
              421u + 2 * 11 + 1); // files, each directory's entry and listing, the root

    constexpr int NTHREADS = 8;
    // Sized before the threads start and never resized while they run. Each thread writes just the
    // elements at its own index, so no lock is needed.
    std::vector<Tree> got(NTHREADS);
    std::vector<Status> failed(NTHREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < NTHREADS; t++) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (unsigned round = 0; round < 4 && failed[t].ok(); round++) {
                // Thread 0 uses seeds 1 to 4, thread 1 uses 3 to 6, and so on, so within one round
                // no two threads share an order. A failure ends the thread's rounds, leaving the
                // status of the round that failed.
                got[t] = readpass(*v, 1 + t * 2 + round, &failed[t]);
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // The comparisons wait until the joins, when no thread writes to these vectors any more.
    for (int t = 0; t < NTHREADS; t++) {
        EXPECT_VOL(failed[t]) << "thread " << t;
        EXPECT_EQ(got[t], want) << "thread " << t;
    }
}

TEST_F(Vol, LookupFollowsPathsAndReportsWhatIsMissing) {
    build(base());
    EXPECT_EQ(ino(""), VOL_ROOT);
    EXPECT_EQ(ino("/"), VOL_ROOT);
    EXPECT_EQ(ino("c/d/.."), ino("c"));
    // A doubled slash counts as one, and h is a hard link to a/f, so both paths end at the same
    // inode.
    EXPECT_EQ(ino("/a//f"), ino("h"));
    uint32_t i;
    Status st = vol_lookup(*vol, "a/nothing", &i);
    EXPECT_EQ(st.error, ENOENT);
    EXPECT_EQ(st.message, "a/nothing: No such file or directory");
    // The path goes through a file as if it were a directory, which is a different error from a
    // missing name.
    EXPECT_EQ(vol_lookup(*vol, "a/f/x", &i).error, ENOTDIR);
    // Names may have at most 59 bytes, so this one is refused for its length and not reported as
    // missing.
    EXPECT_EQ(vol_lookup(*vol, std::string(70, 'n'), &i).error, ENAMETOOLONG);
    Stat s;
    ASSERT_VOL(vol_stat(*vol, ino("a/g"), &s));
    EXPECT_EQ(s.size, 9000u);
    // 9000 bytes need 18 blocks, as 17 hold only 8704. That is more than the 15 direct ones, so an
    // indirect block is counted too.
    EXPECT_EQ(s.blocks, 1u + 18u + 1u); // inode, data, indirect
    EXPECT_EQ(s.links, 1u);
    ASSERT_VOL(vol_stat(*vol, ino("h"), &s));
    EXPECT_EQ(s.links, 2u);
}

// One changing call on the base volume, the error it must give, and what must hold after a
// success (checked with the kit's reader).
struct Mutation {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char *name;
    // Gets the fixture as well as the volume, because the ReadOnly row has to reopen the volume
    // before its call.
    std::function<Status(Volume &, Vol &)> op;
    int error;
    // May be left out; the test then checks just that the volume is clean.
    std::function<void(const kit::Image &)> after = nullptr;
};

// Does for any volume what Vol::ino does for the fixture's own, so the tables and the rehearsal
// can use it. A failed lookup is recorded as a test failure, but the number is still returned and
// the calling row goes on with it.
uint32_t at(Volume &v, std::string_view path) {
    uint32_t i = 0;
    Status st = vol_lookup(v, path, &i);
    if (!st.ok()) {
        ADD_FAILURE() << st.message;
    }
    return i;
}

// 1000 bytes, not 1024: two blocks, the second partly filled.
const std::string KB(1000, 'k');

// Each row runs on a freshly built base volume, so rows do not depend on each other. The
// directories there are shaped for the growth rows: the ninth entry of eight needs a second block,
// and the 121st of fifteen needs a sixteenth, the first one behind the indirect block.
const Mutation MUTATIONS[] = {
    {"CreateFile",
     [](Volume &v, Vol &) { return vol_create(v, at(v, "a"), "new", KB.data(), 1000, nullptr); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(voltest::kitread(img, img.ino("a/new")), KB); }},
    {"CreateGrowsFullBlock",
     [](Volume &v, Vol &) { return vol_create(v, at(v, "eight"), "n6", "z", 1, nullptr); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.inode_size(img.ino("eight/n6")), 1u); }},
    {"CreateGrowsIntoIndirect",
     [](Volume &v, Vol &) { return vol_create(v, at(v, "fifteen"), "x", "", 0, nullptr); }, 0,
     [](const kit::Image &img) { EXPECT_NE(img.inode_indirect(img.ino("fifteen")), 0u); }},
    {"CreateNameOf59Bytes",
     [](Volume &v, Vol &) {
         // The longest name allowed; the row with 60 bytes is refused. The byte 1 shows that
         // control characters may stand in a name, while a colon may not.
         return vol_create(v, VOL_ROOT, std::string(59, '\x01'), "", 0, nullptr);
     },
     0},
    {"CreateExisting", [](Volume &v, Vol &) { return vol_create(v, at(v, "a"), "f", "", 0, 0); },
     EEXIST},
    {"CreateNameOf60Bytes",
     [](Volume &v, Vol &) { return vol_create(v, VOL_ROOT, std::string(60, 'n'), "", 0, 0); },
     ENAMETOOLONG},
    {"CreateNameWithColon",
     [](Volume &v, Vol &) { return vol_create(v, VOL_ROOT, "a:b", "", 0, 0); }, EINVAL},
    {"CreateDotDot", [](Volume &v, Vol &) { return vol_create(v, VOL_ROOT, "..", "", 0, 0); },
     EINVAL},
    {"CreateTooLarge",
     [](Volume &v, Vol &) {
         // One byte over the limit, so the size is refused as such, with EFBIG and not ENOSPC.
         std::string big(VOL_MAXFILE + 1, 'b');
         return vol_create(v, VOL_ROOT, "big", big.data(), big.size(), 0);
     },
     EFBIG},
    {"CreateNoSpace",
     [](Volume &v, Vol &) {
         // Exactly the largest size, so it passes the size check and fails for want of free
         // blocks.
         std::string big(VOL_MAXFILE, 'b');
         return vol_create(v, VOL_ROOT, "big", big.data(), big.size(), 0);
     },
     ENOSPC},
    {"CreateInFile", [](Volume &v, Vol &) { return vol_create(v, at(v, "a/f"), "x", "", 0, 0); },
     ENOTDIR},
    {"Mkdir", [](Volume &v, Vol &) { return vol_mkdir(v, at(v, "b"), "x", nullptr); }, 0,
     [](const kit::Image &img) {
         // An empty directory has two links, its entry in the parent and its own ".". The ".." of
         // x adds the third to b.
         EXPECT_EQ(img.inode_linkcount(img.ino("b")), 3u);
         EXPECT_EQ(img.inode_linkcount(img.ino("b/x")), 2u);
     }},
    {"MkdirExisting", [](Volume &v, Vol &) { return vol_mkdir(v, VOL_ROOT, "a", nullptr); },
     EEXIST},
    {"Rmdir", [](Volume &v, Vol &) { return vol_rmdir(v, VOL_ROOT, "b"); }, 0,
     [](const kit::Image &img) { EXPECT_THROW(img.ino("b"), std::exception); }},
    {"RmdirNotEmpty", [](Volume &v, Vol &) { return vol_rmdir(v, VOL_ROOT, "a"); }, ENOTEMPTY},
    {"RmdirFile", [](Volume &v, Vol &) { return vol_rmdir(v, VOL_ROOT, "h"); }, ENOTDIR},
    {"RmdirDot", [](Volume &v, Vol &) { return vol_rmdir(v, at(v, "b"), "."); }, EINVAL},
    {"UnlinkOneOfTwoLinks", [](Volume &v, Vol &) { return vol_unlink(v, VOL_ROOT, "h"); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.inode_linkcount(img.ino("a/f")), 1u); }},
    {"UnlinkLastLink", [](Volume &v, Vol &) { return vol_unlink(v, at(v, "a"), "g"); }, 0},
    {"UnlinkDirectory", [](Volume &v, Vol &) { return vol_unlink(v, VOL_ROOT, "a"); }, EISDIR},
    {"UnlinkMissing", [](Volume &v, Vol &) { return vol_unlink(v, VOL_ROOT, "zz"); }, ENOENT},
    {"Link", [](Volume &v, Vol &) { return vol_link(v, at(v, "a/g"), at(v, "b"), "g2"); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.inode_linkcount(img.ino("b/g2")), 2u); }},
    {"LinkDirectory", [](Volume &v, Vol &) { return vol_link(v, at(v, "a"), VOL_ROOT, "a2"); },
     EPERM},
    {"LinkOntoExisting", [](Volume &v, Vol &) { return vol_link(v, at(v, "a/g"), VOL_ROOT, "h"); },
     EEXIST},
    {"RenameInDirectory",
     [](Volume &v, Vol &) { return vol_rename(v, at(v, "a"), "f", at(v, "a"), "f2"); }, 0},
    {"RenameFileAcross",
     [](Volume &v, Vol &) { return vol_rename(v, at(v, "a"), "f", at(v, "b"), "f"); }, 0},
    {"RenameDirectoryAcross",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "a", at(v, "b"), "a"); }, 0,
     [](const kit::Image &img) {
         // Moving a below b changes more than two entries: the ".." of a now names b, which raises
         // b's link count from 2 to 3.
         EXPECT_EQ(img.inode_linkcount(img.ino("b")), 3u);
         EXPECT_EQ(img.ino("b/a/.."), img.ino("b"));
     }},
    {"RenameReplacesFile",
     [](Volume &v, Vol &) { return vol_rename(v, at(v, "a"), "g", VOL_ROOT, "h"); }, 0,
     [](const kit::Image &img) {
         // h was the second name of a/f. Replacing it leaves a/f with one link, and h now leads to
         // the 9000 bytes that were a/g.
         EXPECT_EQ(img.inode_size(img.ino("h")), 9000u);
         EXPECT_EQ(img.inode_linkcount(img.ino("a/f")), 1u);
     }},
    {"RenameReplacesEmptyDirectory",
     [](Volume &v, Vol &) { return vol_rename(v, at(v, "c"), "d", VOL_ROOT, "b"); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.inode_size(img.ino("b/e")), 3u); }},
    {"RenameReplacesDirectoryInSameParent",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "c", VOL_ROOT, "b"); }, 0},
    {"RenameOntoOtherNameOfSameFile",
     [](Volume &v, Vol &) { return vol_rename(v, at(v, "a"), "f", VOL_ROOT, "h"); }, 0},
    {"RenameIntoItself",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "c", at(v, "c/d"), "c"); }, EINVAL},
    {"RenameOntoNonEmptyDirectory",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "b", VOL_ROOT, "c"); }, ENOTEMPTY},
    {"RenameFileOntoDirectory",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "h", VOL_ROOT, "b"); }, EISDIR},
    {"RenameDirectoryOntoFile",
     [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "b", VOL_ROOT, "h"); }, ENOTDIR},
    {"RenameMissing", [](Volume &v, Vol &) { return vol_rename(v, VOL_ROOT, "zz", VOL_ROOT, "y"); },
     ENOENT},
    {"WriteInside", [](Volume &v, Vol &) { return vol_write(v, at(v, "a/f"), 50, KB.data(), 200); },
     0,
     [](const kit::Image &img) {
         // The file had 100 bytes. Writing 200 at offset 50 keeps the first 50, overwrites the
         // other 50 and grows the file to 250.
         EXPECT_EQ(voltest::kitread(img, img.ino("a/f")),
                   std::string(50, '\x11') + std::string(200, 'k'));
     }},
    {"WritePastTheEndLeavesAHole",
     [](Volume &v, Vol &) { return vol_write(v, at(v, "a/f"), 10000, "z", 1); }, 0,
     [](const kit::Image &img) {
         // The write at 10000 makes the size 10001: the old 100 bytes, 9900 zeros for the gap from
         // 100 to 9999, and the new byte.
         EXPECT_EQ(voltest::kitread(img, img.ino("a/f")),
                   std::string(100, '\x11') + std::string(9900, '\0') + "z");
     }},
    {"WriteTooFar",
     [](Volume &v, Vol &) { return vol_write(v, at(v, "a/f"), VOL_MAXFILE, "z", 1); }, EFBIG},
    {"TruncateDropsTheIndirectBlock",
     [](Volume &v, Vol &) { return vol_truncate(v, at(v, "a/g"), 100); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.inode_indirect(img.ino("a/g")), 0u); }},
    {"TruncateThenGrowReadsZeros",
     [](Volume &v, Vol &) {
         // Bytes 10 to 99 held 0x11 in a block the file keeps. They must read as zeros after the
         // file grows again, so old contents cannot come back.
         Status st = vol_truncate(v, at(v, "a/f"), 10);
         return st.ok() ? vol_truncate(v, at(v, "a/f"), 600) : st;
     },
     0,
     [](const kit::Image &img) {
         EXPECT_EQ(voltest::kitread(img, img.ino("a/f")),
                   std::string(10, '\x11') + std::string(590, '\0'));
     }},
    {"TruncateTooLarge",
     [](Volume &v, Vol &) { return vol_truncate(v, at(v, "a/f"), VOL_MAXFILE + 1); }, EFBIG},
    {"Label", [](Volume &v, Vol &) { return vol_setlabel(v, "renamed"); }, 0,
     [](const kit::Image &img) { EXPECT_EQ(img.sb_volname(), "renamed"); }},
    {"LabelTooLong", [](Volume &v, Vol &) { return vol_setlabel(v, std::string(32, 'l')); },
     ENAMETOOLONG},
    {"LabelWithSlash", [](Volume &v, Vol &) { return vol_setlabel(v, "a/b"); }, EINVAL},
    {"ReadOnly",
     [](Volume &, Vol &t) {
         // reopen closes the volume that the first parameter refers to. That parameter is left
         // unnamed, and the call goes through t.vol, which is the new handle.
         t.reopen(false);
         return vol_mkdir(*t.vol, VOL_ROOT, "x", nullptr);
     },
     EROFS},
};

// gtest finds this by argument type and prints the row's name, where it would otherwise print the
// bytes of the struct.
void PrintTo(const Mutation &m, std::ostream *os) {
    *os << m.name;
}

// gtest makes a new fixture object for each row, so each has its own directory, bytes and volume.
class Mutations : public Vol, public ::testing::WithParamInterface<Mutation> {};

TEST_P(Mutations, LeaveACleanVolumeOrTheImageAsItWas) {
    const Mutation &m = GetParam();
    build(base());
    // Taken after the volume was opened, so that the comparison covers the call alone.
    std::vector<uint8_t> before = state->bytes;
    Status st = m.op(*vol, *this);
    ASSERT_EQ(st.error, m.error) << st.message;
    if (m.error != 0) {
        EXPECT_FALSE(st.message.empty());
        // Compared inside EXPECT_TRUE, because EXPECT_EQ would print the contents of both images
        // on a failure.
        EXPECT_TRUE(state->bytes == before) << "a refused call changed the image";
        return;
    }
    // The volume is still open here, so the call must have brought its changes to the device by
    // the time it returned.
    std::string path = save();
    EXPECT_TRUE(CheckedClean(path));
    if (m.after) {
        m.after(kit::Image::open(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Mutations, ::testing::ValuesIn(MUTATIONS),
                         [](const auto &info) { return std::string(info.param.name); });

// A crash after any write of a changing call: the checker ends normally, a second run is
// clean, and every file there before is still there with the same bytes (apart from the one
// the call removes or replaces).
struct CrashCase {
    const char *name;
    // Takes the volume alone and looks its inodes up afresh, because it runs once for the count of
    // writes and again for each crash point, on a newly opened volume each time.
    std::function<Status(Volume &)> op;
    // Written as kittree writes them, with a leading slash. A moved directory needs the paths
    // below it listed too, and a changed file needs its other hard links, as /h in WriteGrows.
    std::vector<std::string> changed; // paths the call may legitimately change
};

// A row must make at least two writes, since the test crashes between writes and asserts that
// there is such a point.
const CrashCase CRASHES[] = {
    {"CreateWithIndirect",
     [](Volume &v) {
         // The directory eight is full, so this call adds a block of entries besides the file's
         // inode, its 18 data blocks and an indirect block.
         std::string data(9000, 'c');
         return vol_create(v, at(v, "eight"), "new", data.data(), data.size(), nullptr);
     },
     {}},
    {"CreateIntoIndirect",
     [](Volume &v) { return vol_create(v, at(v, "fifteen"), "x", "x", 1, 0); },
     {}},
    {"Mkdir", [](Volume &v) { return vol_mkdir(v, at(v, "eight"), "d", nullptr); }, {}},
    {"Rmdir", [](Volume &v) { return vol_rmdir(v, VOL_ROOT, "b"); }, {"/b"}},
    {"UnlinkLast", [](Volume &v) { return vol_unlink(v, at(v, "a"), "g"); }, {"/a/g"}},
    {"UnlinkOfTwo", [](Volume &v) { return vol_unlink(v, VOL_ROOT, "h"); }, {"/h"}},
    {"Link", [](Volume &v) { return vol_link(v, at(v, "a/g"), at(v, "eight"), "g"); }, {}},
    {"RenameDirectoryAcross",
     [](Volume &v) { return vol_rename(v, VOL_ROOT, "a", at(v, "c/d"), "a"); },
     {"/a", "/a/f", "/a/g"}},
    {"RenameReplacesFile",
     [](Volume &v) { return vol_rename(v, at(v, "a"), "g", VOL_ROOT, "h"); },
     {"/a/g", "/h"}},
    {"RenameReplacesDirectory",
     [](Volume &v) { return vol_rename(v, at(v, "c"), "d", VOL_ROOT, "b"); },
     {"/c/d", "/c/d/e", "/b"}},
    {"WriteGrows",
     [](Volume &v) {
         // The file grows from 100 to 8050 bytes, which is 16 blocks. The last one lies past the
         // 15 direct blocks, so crashes also fall around the new indirect block.
         std::string data(8000, 'w');
         return vol_write(v, at(v, "a/f"), 50, data.data(), data.size());
     },
     {"/a/f", "/h"}},
    {"TruncateShrinks", [](Volume &v) { return vol_truncate(v, at(v, "a/g"), 10); }, {"/a/g"}},
};

void PrintTo(const CrashCase &c, std::ostream *os) {
    *os << c.name;
}

class Crashes : public Vol, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(Crashes, LoseAtMostTheCall) {
    if (kit::checker_path().empty()) {
        GTEST_SKIP() << "no checker in this build";
    }
    const CrashCase &c = GetParam();
    build(base());
    // Each crash starts again from these bytes, so no round sees what an earlier one left.
    const std::vector<uint8_t> pristine = state->bytes;
    Tree before = kittree(image());
    // The first run is not cut off. It shows that the call succeeds and how many writes it makes.
    ASSERT_VOL(c.op(*vol));
    const uint64_t total = state->writes;
    // With fewer than two writes the loop below would not run, and the row would pass without a
    // crash.
    ASSERT_GE(total, 2u);
    // Starts at 1 because crashafter 0 means no crash, and stops before total because the call
    // would then finish. A call of five writes is cut after 1, 2, 3 and 4.
    for (uint64_t k = 1; k < total; k++) {
        SCOPED_TRACE("crash after write " + std::to_string(k) + " of " + std::to_string(total));
        state->bytes = pristine;
        // crashafter is compared with this count, so it has to start from 0 again. It is reset
        // before reopen, as the first run also counted from before the open, so k means the same
        // write in both.
        state->writes = 0;
        state->crashafter = k;
        reopen();
        Status st = c.op(*vol);
        // The call must pass the device's error on. A success here would mean that a failed write
        // was lost.
        ASSERT_EQ(st.error, EIO) << st.message;
        // Dropped while the device still refuses writes, so closing the volume cannot add to what
        // the crash left.
        vol.reset();
        std::string path = save();
        kit::RunResult first = kit::run_checker(path);
        // Status 1 is as good as 0 here, since this run may have had something to repair. The
        // check after it demands that nothing is left to repair.
        ASSERT_TRUE(first.exited && (first.status == 0 || first.status == 1)) << first.describe();
        ASSERT_TRUE(CheckedClean(path));
        Tree after = kittree(kit::Image::open(path));
        // Goes through the paths that were there before, so extra ones, from the call cut short or
        // from the repair, are allowed.
        for (const auto &[p, content] : before) {
            if (std::find(c.changed.begin(), c.changed.end(), p) != c.changed.end()) {
                continue;
            }
            auto it = after.find(p);
            ASSERT_NE(it, after.end()) << p << " is gone";
            EXPECT_EQ(it->second, content) << p << " changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Crashes, ::testing::ValuesIn(CRASHES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Vol, AnEntryInThePartOfABlockPastTheSizeClearsTheRestOfIt) {
    build(base());
    {
        // The scope ends this Image before the last save writes to the same vol.img.
        kit::Image img = image();
        uint32_t a = img.ino("a"); // ".", "..", f, g: half a block
        ASSERT_EQ(img.entry_count(a), 4u);
        uint32_t b = img.entry_block(a, 0);
        // The four entries end at byte 256. The fill starts at 5 * 64 = 320, so it leaves the slot
        // right after them alone and puts stale bytes in the three slots behind it.
        for (uint32_t off = 5 * 64; off < 512; off++) {
            img.set_u8(b, off, 0xAA);
        }
        img.sync();
        EXPECT_TRUE(CheckedClean(img.path())) << "bytes past the size are not part of it";
        state = voltest::memload(img.path());
    }
    reopen();
    ASSERT_VOL(vol_create(*vol, ino("a"), "new", "n", 1, nullptr));
    // The volume was clean with stale bytes behind the entries, and it must still be clean once
    // the directory has grown towards them.
    EXPECT_TRUE(CheckedClean(save()));
}

TEST_F(Vol, DamagedPointersAreReportedNotFollowed) {
    build(base());
    kit::Image img = image();
    uint32_t g = img.ino("a/g");
    uint32_t f = img.ino("a/f");
    // The number lies five past the end of the volume. The read below starts at 0 and covers the
    // whole file, so it has to meet this pointer.
    img.set_inode_direct(g, 3, img.blocks() + 5);
    img.set_inode_type(f, 7);
    img.sync();
    state = voltest::memload(img.path());
    reopen();
    std::string buf(9000, '\0');
    size_t got;
    Status st = vol_read(*vol, g, 0, buf.data(), buf.size(), &got);
    EXPECT_EQ(st.error, EUCLEAN) << st.message;
    // Removing the last link means freeing the file's blocks, among them the damaged pointer, so
    // the call must refuse and not free what it names.
    EXPECT_EQ(vol_unlink(*vol, at(*vol, "a"), "g").error, EUCLEAN);
    Stat s;
    EXPECT_EQ(vol_stat(*vol, f, &s).error, EUCLEAN);
}

// Damage that a change would spread, or that a call meets past its first write: the call is
// refused with EUCLEAN and a message naming the inode, and the image is as it was.
struct Refusal {
    const char *name;
    // The function that does the damage also builds the message, because the inode and block
    // numbers in it depend on how the kit laid out the image.
    std::function<std::string(kit::Image &)> damage; // returns the message the call must give
    std::function<Status(Volume &)> op;
};

// Starts with a space because the rows append it straight to a number or a comma.
const std::string SHOWNFREE = " is in use but the bitmap shows it free (run fsck.ochre)";

std::string num(uint32_t n) {
    return std::to_string(n);
}

// Entry name of directory dir now names ino, as newname.
void repoint(kit::Image &img, std::string_view dir, std::string_view name, uint32_t ino,
             std::string_view newname) {
    // Changes the entry in place and leaves the link counts alone. After h is pointed at b, b has
    // two names in the root while its count still says 2, and a/f has lost a name its count still
    // includes.
    uint32_t d = img.ino(dir);
    uint32_t k = img.entry_index(d, name);
    img.set_entry_ino(d, k, ino);
    img.set_entry_name(d, k, newname);
}

const Refusal REFUSALS[] = {
    {"CreateOnAZeroedBitmapNeverTakesTheRootsBlock",
     [](kit::Image &img) {
         // Block 2 holds the bitmap here. With all its bits cleared, it offers blocks in use as
         // free, the root's own entries among them.
         img.fill_block(2, 0);
         return "inode 1: block " + num(img.entry_block(OCHRE_ROOTDIR_INO, 0)) + SHOWNFREE;
     },
     [](Volume &v) { return vol_create(v, VOL_ROOT, "new", KB.data(), 600, nullptr); }},
    {"CreateNeverTakesTheBlockOfTheDirectoryItChanges",
     [](kit::Image &img) {
         uint32_t a = img.ino("a");
         // Only the bit of a's block of entries is cleared. The create has to read that block to
         // add a name, so it can tell that the bitmap is wrong before it allocates anything.
         img.set_bitmap_bit(img.entry_block(a, 0), false);
         return "inode " + num(a) + ": block " + num(img.entry_block(a, 0)) + SHOWNFREE;
     },
     [](Volume &v) { return vol_create(v, at(v, "a"), "new", "n", 1, nullptr); }},
    {"CreateNeverTakesAnInodeTheDirectoryNames",
     [](kit::Image &img) {
         img.set_bitmap_bit(img.ino("a/f"), false);
         return "inode " + num(img.ino("a/f")) + ", named in directory inode " + num(img.ino("a")) +
                "," + SHOWNFREE;
     },
     [](Volume &v) { return vol_create(v, at(v, "a"), "new", "n", 1, nullptr); }},
    {"CreateNeverTakesAnInodeReadBefore",
     [](kit::Image &img) {
         img.set_bitmap_bit(img.ino("c/d/e"), false);
         // An inode's number is also the number of its block, so the same number stands twice in
         // the message.
         return "inode " + num(img.ino("c/d/e")) + ": block " + num(img.ino("c/d/e")) + SHOWNFREE;
     },
     [](Volume &v) {
         Stat st;
         // The stat makes the library read the inode. The create that follows works in another
         // directory, so that earlier read is what links it to the damaged bit.
         Status s = vol_stat(v, at(v, "c/d/e"), &st);
         return s.ok() ? vol_create(v, at(v, "b"), "new", "n", 1, nullptr) : s;
     }},
    {"WriteNeverTakesABlockOfTheFileItself",
     [](kit::Image &img) {
         uint32_t g = img.ino("a/g");
         img.set_bitmap_bit(img.data_block(g, 4), false);
         return "inode " + num(g) + ": block " + num(img.data_block(g, 4)) + SHOWNFREE;
     },
     [](Volume &v) { return vol_write(v, at(v, "a/g"), 9000, KB.data(), 1000); }},
    {"MoveBelowADotDotThatNoEntryConfirms",
     [](kit::Image &img) {
         uint32_t d = img.ino("c/d");
         // A walk upward from d now goes straight to the root and does not pass c. The move of c
         // below d would then look harmless, though it would cut both off in a cycle.
         img.set_entry_ino(d, img.entry_index(d, ".."), OCHRE_ROOTDIR_INO);
         return "directory inode " + num(d) +
                ": its \"..\" names inode 1, which holds no entry for it (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rename(v, VOL_ROOT, "c", at(v, "c/d"), "z"); }},
    {"MoveOfADirectoryWhoseDotDotNamesAnother",
     [](kit::Image &img) {
         // The same damage as in the row above, but here d itself is moved, so its ".." is
         // compared with the directory that holds the entry.
         uint32_t d = img.ino("c/d");
         img.set_entry_ino(d, img.entry_index(d, ".."), OCHRE_ROOTDIR_INO);
         return "d: directory inode " + num(d) + ": its \"..\" names inode 1, not inode " +
                num(img.ino("c")) + " that holds this entry (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rename(v, at(v, "c"), "d", at(v, "a"), "d"); }},
    {"MoveOfADirectoryWithoutDotDot",
     [](kit::Image &img) {
         uint32_t b = img.ino("b");
         uint32_t k = img.entry_index(b, "..");
         // Inode 0 and an empty name turn the entry into an empty slot, so the move finds no ".."
         // to change.
         img.set_entry_ino(b, k, 0);
         img.set_entry_name(b, k, "");
         return "b: directory inode " + num(b) + " has no \"..\" entry (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rename(v, VOL_ROOT, "b", at(v, "a"), "b"); }},
    {"RmdirOfOneOfTwoNamesInTheParent",
     [](kit::Image &img) {
         // b now has two names in the root. Removing the directory through one of them would leave
         // the other naming a freed inode.
         repoint(img, "", "h", img.ino("b"), "alias");
         return "alias: directory inode " + num(img.ino("b")) +
                " is also named \"b\" in inode 1 (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rmdir(v, VOL_ROOT, "alias"); }},
    {"RmdirOfANameItsDotDotDoesNotConfirm",
     [](kit::Image &img) {
         // b now also has a name in a, but its ".." still names the root, so the entry in a is not
         // the one that the directory confirms.
         repoint(img, "a", "f", img.ino("b"), "alias");
         return "alias: directory inode " + num(img.ino("b")) +
                ": its \"..\" names inode 1, not inode " + num(img.ino("a")) +
                " that holds this entry (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rmdir(v, at(v, "a"), "alias"); }},
    {"RmdirOfADirectoryCountingAnotherName",
     [](kit::Image &img) {
         // An empty directory should count 2, its entry and its ".". A third link hints at a name
         // elsewhere that would be left behind.
         img.set_inode_linkcount(img.ino("b"), 3);
         return "b: directory inode " + num(img.ino("b")) +
                " has link count 3, more names than its entry (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rmdir(v, VOL_ROOT, "b"); }},
    {"RenameOntoOneOfTwoNamesOfAnEmptyDirectory",
     [](kit::Image &img) {
         // A rename that replaces an empty directory removes it, so it has to make the same check
         // as the rmdir of an alias.
         repoint(img, "", "h", img.ino("b"), "alias");
         return "alias: directory inode " + num(img.ino("b")) +
                " is also named \"b\" in inode 1 (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rename(v, at(v, "c"), "d", VOL_ROOT, "alias"); }},
    // Damage found today only on the way: each used to be met after the entry had changed.
    {"UnlinkOfAFileWithADamagedIndirectBlock",
     [](kit::Image &img) {
         uint32_t g = img.ino("a/g");
         // Entry 0 of the indirect block is the file's sixteenth block. The inode itself looks
         // sound, so the damage shows only when the indirect block is read.
         img.set_indirect_entry(img.inode_indirect(g), 0, img.sb_nblocks() + 5);
         return "inode " + num(g) + ": block pointer " + num(img.sb_nblocks() + 5) +
                " outside the data area (run fsck.ochre)";
     },
     [](Volume &v) { return vol_unlink(v, at(v, "a"), "g"); }},
    {"RenameOntoAFileWithADamagedIndirectBlock",
     [](kit::Image &img) {
         // The rename would remove the last link of a/g and free its blocks, so the target's
         // pointers must be checked before the entry is changed.
         uint32_t g = img.ino("a/g");
         img.set_indirect_entry(img.inode_indirect(g), 0, img.sb_nblocks() + 5);
         return "inode " + num(g) + ": block pointer " + num(img.sb_nblocks() + 5) +
                " outside the data area (run fsck.ochre)";
     },
     [](Volume &v) { return vol_rename(v, VOL_ROOT, "h", at(v, "a"), "g"); }},
    {"CreateIntoADirectoryWithADamagedIndirectBlock",
     [](kit::Image &img) {
         uint32_t fifteen = img.ino("fifteen");
         // Uses a block of file data as the indirect block. Each of its bytes is 0x22, so a
         // pointer read from it is 0x22222222 in either byte order.
         img.set_inode_indirect(fifteen, img.data_block(img.ino("a/g"), 0)); // 0x22 bytes
         return "inode " + num(fifteen) + ": block pointer " + num(0x22222222) +
                " outside the data area (run fsck.ochre)";
     },
     [](Volume &v) { return vol_create(v, at(v, "fifteen"), "x", "", 0, nullptr); }},
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.name;
}

class Refusals : public Vol, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, WriteNothing) {
    build(base());
    std::string want;
    {
        kit::Image img = image();
        // The message is built while the damage is done and kept for the comparison; sync must
        // follow before the file is loaded again.
        want = GetParam().damage(img);
        img.sync();
        // A new MemState, so its write count starts at 0 and the check below counts nothing from
        // before.
        state = voltest::memload(img.path());
    }
    reopen();
    std::vector<uint8_t> before = state->bytes;
    Status st = GetParam().op(*vol);
    EXPECT_EQ(st.error, EUCLEAN) << st.message;
    EXPECT_EQ(st.message, want);
    // Stricter than comparing the bytes, as it also catches a write that stored what was already
    // there.
    EXPECT_EQ(state->writes, 0u);
    EXPECT_TRUE(state->bytes == before) << "a refused call changed the image";
}

INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::ValuesIn(REFUSALS),
                         [](const auto &info) { return std::string(info.param.name); });

// A rehearsal sees its own changes and checks as the volume does, and the volume stays as it
// was; the same calls then do the same on the volume.
TEST_F(Vol, ARehearsalChangesNothingAndFailsWhereTheVolumeWould) {
    build(base());
    std::vector<uint8_t> before = state->bytes;
    // One sequence for both volumes, each step building on the one before. The last step must
    // fail, since x then holds f and c, so the test compares a failure and its effects as well as
    // successes.
    auto calls = [](Volume &v) {
        uint32_t x = 0;
        Status st = vol_mkdir(v, VOL_ROOT, "x", &x);
        if (st.ok()) {
            st = vol_create(v, x, "f", KB.data(), KB.size(), nullptr);
        }
        if (st.ok()) {
            st = vol_rename(v, VOL_ROOT, "c", x, "c");
        }
        if (st.ok()) {
            st = vol_unlink(v, at(v, "a"), "g");
        }
        return st.ok() ? vol_rmdir(v, VOL_ROOT, "x") : st;
    };
    {
        // The scope ends the rehearsal before the same calls run on the volume itself.
        VolumeHandle dry;
        ASSERT_VOL(vol_rehearse(*vol, &dry));
        Status st = calls(*dry);
        EXPECT_EQ(st.error, ENOTEMPTY) << st.message;
        EXPECT_EQ(st.message, "x: Directory not empty");
        uint32_t e;
        // The moved tree is found under x and the removed file is gone, though no write has
        // reached the device.
        EXPECT_VOL(vol_lookup(*dry, "x/c/d/e", &e));
        EXPECT_EQ(vol_lookup(*dry, "a/g", &e).error, ENOENT);
    }
    EXPECT_EQ(state->writes, 0u);
    EXPECT_TRUE(state->bytes == before) << "a rehearsal changed the image";
    Status st = calls(*vol);
    EXPECT_EQ(st.error, ENOTEMPTY) << st.message;
    // The four calls before the failed rmdir have taken effect, and the refusal must not have
    // spoiled them.
    EXPECT_TRUE(CheckedClean(save()));
    EXPECT_EQ(kittree(image()).at("/x/f"), KB);
}

// Cut-off subtrees with cycles inside and across them: one orphan for each part that nothing
// outside it names, topped by its lowest inode; damage inside an orphan is named by its path.
// A file the caller holds keeps its blocks past its last entry, by unlink or by a rename onto
// it, until vol_freeunlinked; a file with other links or not held goes as usual. A crash in
// between leaves what the checker frees.
TEST_F(Vol, AHeldFileOutlivesItsLastEntryUntilFreed) {
    build(base());
    // The numbers are taken now because the calls below remove the names that lead to them.
    uint32_t f = ino("a/f"), g = ino("a/g"), e = ino("c/d/e");
    std::vector<uint32_t> asked;
    vol_keepunlinked(*vol, [&](uint32_t i) {
        asked.push_back(i);
        // Says yes for f too, although f keeps a link throughout; the check at the end shows that
        // the question is not asked for it.
        return i == f || i == g || i == e;
    });
    uint32_t before = vol_statfs(*vol).free;
    Stat gs, es;
    ASSERT_VOL(vol_stat(*vol, g, &gs));
    ASSERT_VOL(vol_stat(*vol, e, &es));
    ASSERT_VOL(vol_unlink(*vol, ino("a"), "g"));
    ASSERT_VOL(vol_unlink(*vol, VOL_ROOT, "h")); // a/f keeps a link: nothing is kept
    ASSERT_VOL(vol_rename(*vol, ino("a"), "f", ino("c/d"), "e"));
    // Two files have lost their last entry by now, g by the unlink and e by the rename onto it.
    // Their blocks must not have become free yet.
    EXPECT_EQ(vol_statfs(*vol).free, before);
    Stat st;
    ASSERT_VOL(vol_stat(*vol, g, &st));
    EXPECT_EQ(st.links, 0u);
    EXPECT_EQ(st.size, 9000u);
    std::string data(9000, '\0');
    size_t got = 0;
    ASSERT_VOL(vol_read(*vol, g, 0, data.data(), data.size(), &got));
    EXPECT_EQ(data, std::string(9000, 0x22));
    // A file without an entry can still be read and written through its number.
    ASSERT_VOL(vol_write(*vol, g, 0, "kept", 4));
    ASSERT_VOL(vol_stat(*vol, e, &st));
    EXPECT_EQ(st.links, 0u);
    EXPECT_EQ(vol_freeunlinked(*vol, f).error, EINVAL) << "a file that has an entry";
    EXPECT_EQ(vol_freeunlinked(*vol, ino("c")).error, EINVAL) << "a directory";

    // The image saved at this point stands for a crash while both files are held. The checker
    // works on the saved file, so state is untouched and the test can go on with it.
    std::string crashed = save();
    kit::RunResult r = kit::run_checker(crashed);
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    EXPECT_TRUE(CheckedClean(crashed));

    ASSERT_VOL(vol_freeunlinked(*vol, g));
    ASSERT_VOL(vol_freeunlinked(*vol, e));
    // g gives back 20 blocks, an inode, 18 of data and the indirect one, and e gives back 2. The
    // write of four bytes into g changed neither count.
    EXPECT_EQ(vol_statfs(*vol).free, before + gs.blocks + es.blocks);
    EXPECT_TRUE(CheckedClean(save()));
    // Asked only about files that lose their last entry.
    std::sort(asked.begin(), asked.end());
    std::vector<uint32_t> want = {g, e};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(asked, want);
}

TEST_F(Vol, OrphansAreTheTopsOfWhatNothingOutsideNames) {
    kit::VolumeBuilder b("orphans");
    b.file("p/q/r/f", 10, 0x11);
    // Reserves an entry in r that is overwritten below, so the cycle can be made without changing
    // the directory's size.
    b.empty_slot(b.node("p/q/r"));
    b.file("t/u/g", 20, 0x22);
    b.dir("t/x");
    b.empty_slot(b.node("t/u"));
    b.empty_slot(b.node("t/u"));
    b.file("k", 5, 0x33);
    build(b);
    kit::Image img = image();
    // Looked up before the entries in the root are cleared, after which these paths no longer
    // exist.
    uint32_t p = img.ino("p"), q = img.ino("p/q"), r = img.ino("p/q/r");
    uint32_t t = img.ino("t"), u = img.ino("t/u"), x = img.ino("t/x");
    // t and u name each other, so neither is above the other and the lower number has to stand for
    // both. The results below expect t, which holds only if it is the lower.
    ASSERT_LT(t, u);
    // r names q again (a cycle below the top p); u names t (a cycle with no top) and a number
    // outside the volume.
    img.set_entry_ino(r, img.entry_count(r) - 1, q);
    img.set_entry_name(r, img.entry_count(r) - 1, "up");
    img.set_entry_ino(u, img.entry_count(u) - 2, t);
    img.set_entry_name(u, img.entry_count(u) - 2, "back");
    img.set_entry_ino(u, img.entry_count(u) - 1, 2147483647);
    img.set_entry_name(u, img.entry_count(u) - 1, "bad");
    // Clearing these two entries cuts both trees off from the root, while k stays reachable and
    // must not be reported.
    for (const char *top : {"p", "t"}) {
        uint32_t k = img.path_entry(top);
        img.set_entry_ino(OCHRE_ROOTDIR_INO, k, 0);
        img.set_entry_name(OCHRE_ROOTDIR_INO, k, "");
    }
    img.sync();
    state = voltest::memload(img.path());
    reopen(false);

    std::vector<Orphan> got;
    std::vector<Skipped> skipped;
    ASSERT_VOL(vol_orphans(*vol, &got, &skipped));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].ino, p);
    EXPECT_EQ(got[0].type, Type::Dir);
    // One file of 10 bytes and the directories p, q and r. The entry in r that leads back to q
    // must not count q twice.
    EXPECT_EQ(std::tie(got[0].files, got[0].dirs, got[0].bytes),
              std::make_tuple(uint64_t{1}, uint64_t{3}, uint64_t{10}));
    EXPECT_EQ(got[1].ino, t);
    EXPECT_EQ(std::tie(got[1].files, got[1].dirs, got[1].bytes),
              std::make_tuple(uint64_t{1}, uint64_t{3}, uint64_t{20}));
    ASSERT_EQ(skipped.size(), 1u);
    // An orphan has no name, so the path starts with the number of its top inode.
    EXPECT_EQ(skipped[0].path, "#" + std::to_string(t) + "/u/bad");
    EXPECT_EQ(skipped[0].why.error, EUCLEAN);
    // Without a list, the damage fails the call.
    EXPECT_EQ(vol_orphans(*vol, &got).error, EUCLEAN);

    // Among some blocks only: what is made of them, here t's directories without u's file.
    BlockSet some;
    for (uint32_t d : {t, u, x}) {
        some.add(d);
    }
    // g is not in the set, so its file is not counted, and p is not in it either, so one orphan is
    // left.
    ASSERT_VOL(vol_orphansamong(*vol, some, &got, &skipped));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ino, t);
    EXPECT_EQ(std::tie(got[0].files, got[0].dirs), std::make_tuple(uint64_t{0}, uint64_t{3}));
}

// The walk on a tree where a directory has a second name and another entry loops back up:
// each directory is entered once, entries come in the order enter leaves them, and a damaged
// entry reaches the calls instead of failing the walk.
TEST_F(Vol, AWalkEntersEachDirectoryOnceInTheOrderItsCallsGive) {
    kit::VolumeBuilder b("walk");
    b.file("a/f", 10, 0x11);
    b.file("a/s/g", 20, 0x22);
    b.empty_slot(b.node("a/s"));
    b.empty_slot(b.node("a/s"));
    b.empty_slot(b.node("a/s"));
    b.dir("b");
    b.file("k", 5, 0x33);
    build(b);
    kit::Image img = image();
    uint32_t a = img.ino("a"), s = img.ino("a/s"), bdir = img.ino("b");
    uint32_t n = img.entry_count(s);
    // Each reserved slot makes one special case: a second name for b, a loop from s back up to a,
    // and a number outside the volume.
    img.set_entry_ino(s, n - 3, bdir);
    img.set_entry_name(s, n - 3, "again");
    img.set_entry_ino(s, n - 2, a);
    img.set_entry_name(s, n - 2, "up");
    img.set_entry_ino(s, n - 1, 2147483647);
    img.set_entry_name(s, n - 1, "bad");
    img.sync();
    state = voltest::memload(img.path());
    reopen(false);

    std::vector<std::string> trace;
    WalkCalls calls;
    // The callback may change the list. Sorting gives the trace a fixed order, and the erased k
    // never appears in it.
    calls.enter = [&](const WalkDir &d, const Status &listed, std::vector<WalkEntry> &es) {
        trace.push_back("enter " + d.path());
        EXPECT_VOL(listed);
        std::sort(es.begin(), es.end(),
                  [](const WalkEntry &x, const WalkEntry &y) { return x.name < y.name; });
        std::erase_if(es, [](const WalkEntry &e) { return e.name == "k"; });
        return Status{};
    };
    calls.entry = [&](const WalkDir &d, const WalkEntry &e, bool *descend) {
        // The type in st is looked at only when why is ok, so a damaged entry shows its error
        // instead.
        std::string what = e.why.ok() ? (e.st.type == Type::Dir ? "dir" : "file")
                                      : "damaged " + std::to_string(e.why.error);
        trace.push_back("entry " + d.pathof(e.name) + " " + what + (e.entered ? " entered" : ""));
        *descend = true;
        return Status{};
    };
    calls.leave = [&](const WalkDir &d) {
        trace.push_back("leave " + d.path() + " from " + std::to_string(d.parent) + "/" + d.name);
        return Status{};
    };
    WalkOptions opt;
    // Replaces the start's path at the front of the paths given to the calls; the walk without
    // options further down begins at "/".
    opt.top = "top";
    ASSERT_VOL(vol_walk(*vol, VOL_ROOT, calls, opt));
    std::string as = std::to_string(a), ss = std::to_string(s);
    // b is met first as a/s/again and entered there, so there is no second enter for it under
    // top/b. The entry up leads back to a, which is still being walked, and is shown without being
    // entered. The start has no parent, hence the 0 and the empty name in the last line.
    std::vector<std::string> want = {
        "entry top dir",
        "enter top",
        "entry top/a dir",
        "enter top/a",
        "entry top/a/f file",
        "entry top/a/s dir",
        "enter top/a/s",
        "entry top/a/s/again dir",
        "enter top/a/s/again",
        "leave top/a/s/again from " + ss + "/again",
        "entry top/a/s/bad damaged " + std::to_string(EUCLEAN),
        "entry top/a/s/g file",
        "entry top/a/s/up dir entered",
        "leave top/a/s from " + as + "/s",
        "leave top/a from 1/a",
        "entry top/b dir",
        "leave top from 0/",
    };
    EXPECT_EQ(trace, want);

    // A failure of a call ends the walk with it, at once.
    trace.clear();
    calls.entry = [&](const WalkDir &d, const WalkEntry &e, bool *descend) {
        trace.push_back(d.pathof(e.name));
        *descend = true;
        return e.name == "f" ? Status{EIO, "stop"} : Status{};
    };
    // Calls that are not set are passed over, so the walk visits the entries with this one alone.
    calls.enter = nullptr;
    calls.leave = nullptr;
    EXPECT_EQ(vol_walk(*vol, VOL_ROOT, calls).error, EIO);
    // f is the third entry met, and nothing after it is visited.
    EXPECT_EQ(trace, (std::vector<std::string>{"/", "/a", "/a/f"}));

    // A file as the start is its one entry; the stats count blocks unless asked not to.
    uint32_t blocks = 0;
    calls.entry = [&](const WalkDir &, const WalkEntry &e, bool *) {
        blocks = e.st.blocks;
        return e.why;
    };
    ASSERT_VOL(vol_walk(*vol, ino("a/f"), calls));
    // Ten bytes take one data block, and the inode is the second.
    EXPECT_EQ(blocks, 2u);
    opt.blocks = false;
    ASSERT_VOL(vol_walk(*vol, ino("a/f"), calls, opt));
    EXPECT_EQ(blocks, 0u);
}

// Random bytes of the metadata changed: every call returns a status (an error or a success),
// never reads or writes outside its records, and a walk ends.
TEST_F(Vol, DamagedVolumesGiveStatusesNeverCrashes) {
    // Lets a longer run be asked for through the environment, without a rebuild.
    const char *env = getenv("OCHRE_VOLUME_DAMAGE_CASES");
    int cases = env != nullptr ? atoi(env) : 60;
    // A failure names what failed; the calls below make no other promise on such a volume.
    auto said = [](const Status &st) {
        EXPECT_TRUE(st.ok() || !st.message.empty()) << "error " << st.error << " without a message";
    };
    for (int seed = 1; seed <= cases; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        build(base());
        // Seeded by the case number, which the trace prints, so the random choices of a failing
        // case can be made again.
        std::mt19937 rng(seed);
        uint32_t used = 0;
        {
            kit::Image img = image();
            for (uint32_t b = 0; b < img.blocks(); b++) {
                // Ends one past the highest block marked in use. The damage then falls in that
                // range and not in the free space behind it, where it would change little.
                used = img.bitmap_bit(b) ? b + 1 : used;
            }
            for (int i = 0; i < 12; i++) {
                uint32_t b = rng() % used;
                img.set_u8(b, rng() % 512, static_cast<uint8_t>(rng()));
            }
            img.sync();
            state = voltest::memload(img.path());
        }
        vol.reset();
        // Opened directly and not through reopen, which would fail the test. The damage may well
        // make the volume impossible to open, and that is an accepted result.
        if (!vol_opendev(voltest::memdev(state), &vol).ok()) {
            continue;
        }
        Usage u;
        said(vol_usage(*vol, &u));
        std::vector<Orphan> orphans;
        said(vol_orphans(*vol, &orphans));
        // Passing over damage, the walks end too, and what they pass is named and EUCLEAN.
        std::vector<Skipped> skipped;
        said(vol_usage(*vol, &u, &skipped));
        said(vol_orphans(*vol, &orphans, &skipped));
        for (const Skipped &k : skipped) {
            EXPECT_TRUE(!k.path.empty() && k.why.error == EUCLEAN)
                << k.path << ": " << k.why.message;
        }
        std::vector<uint32_t> todo{VOL_ROOT};
        // Damaged directories can name each other in a circle, and no record of visited numbers is
        // kept, so the limit of 2000 ends the loop. It goes by index because the vector grows
        // while it runs.
        for (size_t i = 0; i < todo.size() && i < 2000; i++) {
            std::vector<DirEntry> es;
            if (vol_readdir(*vol, todo[i], &es).ok()) {
                for (const DirEntry &e : es) {
                    if (e.name != "." && e.name != "..") {
                        // Files and impossible numbers are added too. Listing them just fails, and
                        // the stat and read below are then tried on them as well.
                        todo.push_back(e.ino);
                    }
                }
            }
            std::string buf(VOL_MAXFILE, '\0');
            size_t got;
            Stat st;
            said(vol_stat(*vol, todo[i], &st));
            said(vol_read(*vol, todo[i], 0, buf.data(), buf.size(), &got));
        }
        uint32_t a = 0;
        if (vol_lookup(*vol, "a", &a).ok()) {
            said(vol_create(*vol, a, "new", "x", 1, nullptr));
            said(vol_unlink(*vol, a, "f"));
            said(vol_rename(*vol, a, "g", VOL_ROOT, "g"));
            // The last number found may be a file, a directory or nonsense; the list holds at
            // least the root, so there is always one.
            said(vol_write(*vol, todo.back(), 100, "y", 1));
            said(vol_truncate(*vol, todo.back(), 3));
        }
        // The changing calls come after the reads, so the reads meet the damage as it was made. No
        // check for a clean volume follows, since it was not clean to begin with.
        said(vol_mkdir(*vol, VOL_ROOT, "m", nullptr));
        said(vol_rmdir(*vol, VOL_ROOT, "b"));
    }
}

} // namespace
