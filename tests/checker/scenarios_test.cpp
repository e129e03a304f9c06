// End-to-end scenarios: each builds a small volume with the test kit, damages it, and runs
// the checker twice. The complete transcript of both runs (standard output, standard error,
// exit status, and the blocks each run wrote) is kept in scenarios/<name>.txt, so that a
// change of behaviour shows as a readable diff of those files.
//
// OCHRE_UPDATE_SCENARIOS=1 rewrites the files from what the checker does now; review the
// diff before committing it.
#include "scenario_table.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;
using scenario::Scenario;

std::string transcript(const kit::RunResult &r, const kit::RunResult &traced) {
    std::ostringstream o;
    o << "-- " << r.ending() << "\n";
    o << "-- stdout\n" << r.out;
    o << "-- stderr\n" << r.err;
    o << "-- blocks written:";
    if (traced.writes().empty()) {
        o << " none";
    }
    for (uint32_t b : traced.writes()) {
        o << ' ' << b;
    }
    o << "\n";
    return o.str();
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Scenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(Scenarios, Transcript) {
    const Scenario &s = GetParam();
    kit::TempDir tmp;
    std::string real = tmp.file("real.img");
    std::string traced = tmp.file("traced.img");
    VolumeBuilder b;
    s.make(b);
    Layout lay = b.build(real);
    {
        Image img = Image::open(real);
        s.damage(img, lay);
        img.sync();
    }
    std::filesystem::copy_file(real, traced);

    std::string got = std::string("# ") + s.about + "\n";
    std::vector<kit::RunResult> runs;
    for (const char *which : {"first", "second"}) {
        kit::RunResult r = kit::run_checker(real);
        kit::RunResult t = kit::run_faulty_checker(traced);
        scenario::hideimage(r, real);
        scenario::hideimage(t, traced);
        ASSERT_TRUE(r.exited) << r.describe();
        // The traced variant is the same checker: it must print and end the same way.
        EXPECT_EQ(t.out, r.out);
        EXPECT_EQ(t.err, r.err);
        EXPECT_EQ(t.status, r.status);
        got += std::string("== ") + which + " run\n" + transcript(r, t);
        runs.push_back(t);
    }
    if (s.secondclean) {
        EXPECT_TRUE(kit::RanClean(runs[1])) << runs[1].describe();
    }

    std::string file = std::string(getenv("OCHRE_SCENARIO_DIR")) + "/" + s.name + ".txt";
    if (getenv("OCHRE_UPDATE_SCENARIOS") != nullptr) {
        std::ofstream(file) << got;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(file)) << file << " is missing; the run gave:\n" << got;
    EXPECT_EQ(slurp(file), got);
}

INSTANTIATE_TEST_SUITE_P(All, Scenarios, ::testing::ValuesIn(scenario::all()),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
