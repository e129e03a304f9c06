// ochre-image: over every checker scenario, the damaged fixtures and random damage, the
// checker reports on the copy what it reports on the image; file data is zeroed and left as
// holes; the command line.
#include "scenario_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string env(const char *name) {
    const char *v = getenv(name);
    return v == nullptr ? "" : v;
}

kit::RunResult image(const std::vector<std::string> &args) {
    return kit::run_program(env("OCHRE_IMAGE"), args);
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string block(const std::string &data, uint32_t b) {
    return data.substr(size_t{b} * 512, 512);
}

// The checker's report (both streams and the status) on path, with the path hidden.
std::string report(const std::string &path) {
    kit::RunResult r = kit::run_checker(path);
    scenario::hideimage(r, path);
    EXPECT_TRUE(r.exited) << r.describe();
    return r.ending() + "\n-- stdout\n" + r.out + "-- stderr\n" + r.err;
}

// Copies img to out.img with ochre-image and expects the checker's first and second runs to
// report the same on copies of both; returns the blocks the copy zeroed. Neither file changes.
uint32_t expectsamereport(const kit::TempDir &tmp, const std::string &img) {
    std::string out = tmp.file("out.img");
    std::filesystem::remove(out);
    kit::RunResult r = image({img, out});
    EXPECT_TRUE(r.exited && r.status == 0 && r.err.empty()) << r.describe();
    std::string before = slurp(img);
    std::string copy = slurp(out);
    EXPECT_EQ(copy.size(), before.size());
    EXPECT_EQ(block(copy, 0), block(before, 0)) << "the superblock";
    uint32_t zeroed = 0;
    for (uint32_t b = 0; size_t{b} * 512 < before.size(); b++) {
        std::string c = block(copy, b);
        if (c != block(before, b)) {
            EXPECT_EQ(c, std::string(c.size(), '\0')) << "block " << b << " changed, not zeroed";
            zeroed++;
        }
    }
    std::string a = tmp.file("checked-image.img");
    std::string b = tmp.file("checked-copy.img");
    std::filesystem::copy_file(img, a, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(out, b, std::filesystem::copy_options::overwrite_existing);
    for (const char *run : {"first", "second"}) {
        EXPECT_EQ(report(b), report(a)) << run << " run";
    }
    return zeroed;
}

class ImageOfScenario : public ::testing::TestWithParam<scenario::Scenario> {};

TEST_P(ImageOfScenario, GetsTheCheckersReportOfTheImage) {
    const scenario::Scenario &s = GetParam();
    kit::TempDir tmp;
    std::string img = tmp.file("damaged.img");
    kit::VolumeBuilder b;
    s.make(b);
    kit::Layout lay = b.build(img);
    {
        kit::Image im = kit::Image::open(img);
        s.damage(im, lay);
        im.sync();
    }
    expectsamereport(tmp, img);
}

INSTANTIATE_TEST_SUITE_P(Checker, ImageOfScenario, ::testing::ValuesIn(scenario::all()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ImageOfFixture, GetsTheCheckersReportOfTheImage) {
    for (const char *name : {"dir-pointer-past-volume", "m6-invalid-type"}) {
        SCOPED_TRACE(name);
        kit::TempDir tmp;
        std::string img = tmp.file("fixture.img");
        std::string cmd =
            "gzip -dc '" + env("OCHRE_FIXTURE_DIR") + "/" + name + ".img.gz' > '" + img + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        expectsamereport(tmp, img);
    }
}

TEST(ImageOfRandomDamage, GetsTheCheckersReportOfTheImage) {
    uint32_t zeroed = 0;
    for (uint32_t seed = 1; seed <= 150; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        kit::TempDir tmp;
        std::string img = tmp.file("damaged.img");
        SCOPED_TRACE("damage" + kit::make_random_damaged(img, seed));
        zeroed += expectsamereport(tmp, img);
        if (HasFailure()) {
            break;
        }
    }
    // A copy that kept everything would pass the comparison too.
    EXPECT_GT(zeroed, 150u);
}

// A clean volume: every data block of its files (the orphan's too) is zeroed and left as a
// hole, everything else is copied; a stream is the same bytes.
TEST(Image, ZeroesFileDataIntoHolesAndKeepsTheRest) {
    kit::TempDir tmp;
    std::string img = tmp.file("clean.img");
    kit::VolumeBuilder b("vol");
    auto big = b.file("d/big", 40000, 0x5A); // past the direct pointers: an indirect block
    auto small = b.file("d/small", 600, 0xA5);
    b.hardlink("alias", "d/small");
    auto lost = b.file("d/lost", 1500, 0x33); // its entry is cut below: an orphan
    b.extra_free(2000);
    kit::Layout lay = b.build(img);
    {
        kit::Image im = kit::Image::open(img);
        im.set_entry_ino(im.ino("d"), im.entry_index(im.ino("d"), "lost"), 0);
        im.set_entry_name(im.ino("d"), im.entry_index(im.ino("d"), "lost"), "");
        im.sync();
    }
    std::string before = slurp(img);
    ASSERT_EQ(expectsamereport(tmp, img), 79u + 2u + 3u);
    std::string copy = slurp(tmp.file("out.img"));
    kit::Image im = kit::Image::open(img);
    for (auto [node, blocks] : {std::pair{big, 79u}, {small, 2u}, {lost, 3u}}) {
        uint32_t ino = lay.ino(node);
        EXPECT_EQ(block(copy, ino), block(before, ino));
        for (uint32_t j = 0; j < blocks; j++) {
            EXPECT_EQ(block(copy, im.data_block(ino, j)), std::string(512, '\0'))
                << ino << "/" << j;
        }
    }
    EXPECT_EQ(block(copy, im.inode_indirect(lay.ino(big))),
              block(before, im.inode_indirect(lay.ino(big))));
    struct stat in, out;
    ASSERT_EQ(stat(img.c_str(), &in), 0);
    ASSERT_EQ(stat(tmp.file("out.img").c_str(), &out), 0);
    EXPECT_LT(out.st_blocks, in.st_blocks / 2);

    kit::RunResult streamed = image({img, "-"});
    EXPECT_TRUE(streamed.exited && streamed.status == 0) << streamed.describe();
    EXPECT_TRUE(streamed.out == copy) << "the stream differs from the file";
}

// The checker's own repair can make it read a block that the volume shows only as file data:
// D's size 127 is rounded up to 128 in D's inode, which E also holds as its directory block,
// so that E's first entry then names block 128, a data block of big.
TEST(Image, KeepsWhatTheCheckersRepairsMakeItRead) {
    kit::TempDir tmp;
    std::string img = tmp.file("rewritten.img");
    kit::VolumeBuilder b;
    b.dir("D");
    b.dir("E");
    auto big = b.file("big", 70000, 0x5A);
    kit::Layout lay = b.build(img);
    {
        kit::Image im = kit::Image::open(img);
        uint32_t d = im.ino("D");
        ASSERT_EQ(im.data_block(lay.ino(big), 128 - im.data_block(lay.ino(big), 0)), 128u);
        im.set_inode_size(d, 127);
        im.set_inode_direct(im.ino("E"), 0, d);
        im.sync();
    }
    expectsamereport(tmp, img);
    EXPECT_EQ(block(slurp(tmp.file("out.img")), 128), block(slurp(img), 128));
}

// Past a superblock the checker stops at, only block 0 and the length are kept.
TEST(Image, KeepsOnlyTheSuperblockWhenTheCheckerStopsAtIt) {
    kit::TempDir tmp;
    std::string img = tmp.file("bad.img");
    kit::VolumeBuilder b;
    b.file("f", 3000, 0x77);
    b.build(img);
    {
        kit::Image im = kit::Image::open(img);
        im.set_sb_nblocks(0);
        im.sync();
    }
    std::string before = slurp(img);
    expectsamereport(tmp, img);
    std::string copy = slurp(tmp.file("out.img"));
    EXPECT_EQ(copy, block(before, 0) + std::string(before.size() - 512, '\0'));
}

TEST(Image, CommandLine) {
    kit::TempDir tmp;
    std::string img = tmp.file("v.img");
    kit::VolumeBuilder b;
    b.build(img);
    std::string out = tmp.file("exists");
    { std::ofstream(out) << "keep"; }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string TRY = "Try 'ochre-image --help'.\n";
    for (const Case &c : std::vector<Case>{
             {{}, 2, "ochre-image: give an image and a file for the copy\n" + TRY},
             {{img}, 2, "ochre-image: give an image and a file for the copy\n" + TRY},
             {{img, out, "x"},
              2,
              "ochre-image: too many arguments: give an image and a file for the copy\n" + TRY},
             {{"-x", img, out}, 2, "ochre-image: unknown option '-x'\n" + TRY},
             {{"--bogus", img, out}, 2, "ochre-image: unknown option '--bogus'\n" + TRY},
             {{img, out}, 1, "ochre-image: " + out + ": File exists\n"},
             {{tmp.file("none"), tmp.file("o")}, 1, ""},
         }) {
        kit::RunResult r = image(c.args);
        EXPECT_TRUE(r.exited && r.status == c.status) << r.describe();
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_NE(r.err.find(tmp.file("none")), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(slurp(out), "keep");
    EXPECT_FALSE(std::filesystem::exists(tmp.file("o")));
    for (const char *opt : {"--help", "-h", "--version", "-V"}) {
        kit::RunResult r = image({opt});
        EXPECT_TRUE(r.exited && r.status == 0 && r.err.empty()) << r.describe();
        EXPECT_NE(r.out.find(opt[1] == 'V' || opt[2] == 'v' ? "ochre-image (ochre) "
                                                            : "Usage: ochre-image IMAGE OUT"),
                  std::string::npos)
            << r.out;
    }
}

} // namespace
