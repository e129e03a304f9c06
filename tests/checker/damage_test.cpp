// Random damage: generated volumes whose metadata blocks get random bytes overwritten, each
// checked twice. The checker must never crash, hang, trip an invariant or a sanitizer, and
// must end with a status from 0 to 3; a repair (status 1) must leave a volume that the next
// run finds clean.
//
// OCHRE_DAMAGE_CASES sets the number of cases per test (the default keeps the suite quick);
// OCHRE_DAMAGE_SEED the first seed.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using kit::Image;

uint32_t envnumber(const char *name, uint32_t fallback) {
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? static_cast<uint32_t>(strtoul(v, nullptr, 10)) : fallback;
}

bool sanitizerreport(const std::string &err) {
    return err.find("runtime error") != std::string::npos ||
           err.find("AddressSanitizer") != std::string::npos ||
           err.find("LeakSanitizer") != std::string::npos ||
           err.find("internal error") != std::string::npos;
}

void runcase(uint32_t seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    kit::TempDir tmp;
    std::string path = tmp.file("damaged.img");
    std::string what = kit::make_random_damaged(path, seed);
    SCOPED_TRACE("damage" + what);

    kit::RunOptions opt;
    opt.timeout = std::chrono::milliseconds(60000);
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
