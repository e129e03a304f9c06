// Damaged volumes kept as files, each with the transcript of the checker's first run over it
// (fixtures/NAME.img.gz, NAME.stdout, NAME.stderr, NAME.status; the image's path shown as
// IMAGE). They hold damage the test kit's builder cannot make on its own terms.
#include "scenario_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string fixture(const std::string &name) {
    const char *dir = getenv("OCHRE_FIXTURE_DIR");
    if (dir == nullptr) {
        throw std::runtime_error("OCHRE_FIXTURE_DIR is not set");
    }
    return std::string(dir) + "/" + name;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot read");
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The image, uncompressed into a file of the test's own.
std::string unpack(const kit::TempDir &tmp, const std::string &name) {
    std::string img = tmp.file(name + ".img");
    std::string cmd = "gzip -dc '" + fixture(name + ".img.gz") + "' > '" + img + "'";
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error(cmd + ": failed");
    }
    return img;
}

struct Case {
    const char *name;
    bool repairable; // the first run leaves a volume that the second finds clean
};

class Fixtures : public ::testing::TestWithParam<Case> {};

TEST_P(Fixtures, FirstRunTranscript) {
    const Case &c = GetParam();
    kit::TempDir tmp;
    std::string img = unpack(tmp, c.name);
    kit::RunResult r = kit::run_checker(img);
    scenario::hideimage(r, img);
    ASSERT_TRUE(r.exited) << r.describe();
    EXPECT_EQ(std::to_string(r.status) + "\n", slurp(fixture(std::string(c.name) + ".status")));
    EXPECT_EQ(r.out, slurp(fixture(std::string(c.name) + ".stdout")));
    EXPECT_EQ(r.err, slurp(fixture(std::string(c.name) + ".stderr")));
    if (c.repairable) {
        kit::RunResult again = kit::run_checker(img);
        EXPECT_TRUE(again.exited && again.status == 0) << again.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Checker, Fixtures,
                         ::testing::Values(Case{"dir-pointer-past-volume", false},
                                           Case{"m6-invalid-type", true}),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 ch = ch == '-' ? '_' : ch;
                             }
                             return n;
                         });

} // namespace
