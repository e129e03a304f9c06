#include "kit_scenario.h"

#include <regex>

namespace kit {

namespace {

constexpr std::string_view PREFIX = "ochreck: ";

// "line N: expected ... / got ..." for the first line where two texts part.
std::string first_difference(std::string_view want, std::string_view got) {
    size_t line = 1;
    size_t i = 0;
    for (;;) {
        size_t we = want.find('\n', i);
        size_t ge = got.find('\n', i);
        std::string_view w = want.substr(i, we == std::string_view::npos ? we : we - i);
        std::string_view g = got.substr(i, ge == std::string_view::npos ? ge : ge - i);
        if (w != g || (we == std::string_view::npos) != (ge == std::string_view::npos)) {
            auto show = [](std::string_view s, bool exists) {
                return exists ? "\"" + std::string(s) + "\"" : std::string("(nothing)");
            };
            return "line " + std::to_string(line) + ": expected " + show(w, i < want.size()) +
                   ", got " + show(g, i < got.size());
        }
        if (we == std::string_view::npos) {
            return "the texts differ only at their end";
        }
        i = we + 1;
        line++;
    }
}

} // namespace

std::string diag(std::initializer_list<std::string_view> lines) {
    std::string s;
    for (std::string_view l : lines) {
        s.append(PREFIX).append(l).append("\n");
    }
    return s;
}

std::string diag(const std::vector<std::string> &lines) {
    std::string s;
    for (const std::string &l : lines) {
        s.append(PREFIX).append(l).append("\n");
    }
    return s;
}

::testing::AssertionResult Ran(const RunResult &r, int status, std::string_view out,
                               std::string_view err) {
    std::string problems;
    if (!r.exited || r.status != status) {
        problems += "expected exit status " + std::to_string(status) + ", it " + r.ending() + "\n";
    }
    if (r.out != out) {
        problems += "standard output differs at " + first_difference(out, r.out) + "\n";
    }
    if (r.err != err) {
        problems += "standard error differs at " + first_difference(err, r.err) + "\n";
    }
    if (problems.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << problems << "=== expected: exit status " << status << "\n--- standard output ---\n"
           << out << "--- standard error ---\n"
           << err << "=== actual: " << r.describe();
}

::testing::AssertionResult RanClean(const RunResult &r, std::string_view summary) {
    std::string problems;
    if (!r.exited || r.status != 0) {
        problems += "expected exit status 0, it " + r.ending() + "\n";
    }
    if (r.out != PHASES) {
        problems += "standard output is not the three phase headers alone\n";
    }
    if (!summary.empty()) {
        std::string want = std::string(PREFIX) + std::string(summary) + "\n";
        if (r.err != want) {
            problems += "standard error is not the summary \"" + want.substr(0, want.size() - 1) +
                        "\" alone\n";
        }
    } else {
        static const std::regex line("ochreck: [0-9]+ blocks used \\(of [0-9]+\\); [0-9]+ "
                                     "directories; [0-9]+ files\n");
        if (!std::regex_match(r.err, line)) {
            problems += "standard error is not a summary line alone\n";
        }
    }
    if (r.traced && !r.writes().empty()) {
        problems += "blocks were written\n";
    }
    if (!r.trace_error.empty()) {
        problems += "the trace is unreadable: " + r.trace_error + "\n";
    }
    if (problems.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a clean run: " << problems << r.describe();
}

::testing::AssertionResult Wrote(const RunResult &r, const std::vector<uint32_t> &blocks) {
    if (!r.traced) {
        return ::testing::AssertionFailure()
               << "the run was not traced: use the fault-injecting checker\n"
               << r.describe();
    }
    if (r.trace_error.empty() && r.writes() == blocks) {
        return ::testing::AssertionSuccess();
    }
    std::string want;
    for (uint32_t b : blocks) {
        want += " " + std::to_string(b);
    }
    return ::testing::AssertionFailure() << "expected blocks written:" << want << "\n"
                                         << r.describe();
}

const Layout &CheckerTest::build(const VolumeBuilder &b) {
    img_.reset();
    layout = b.build(image_path());
    img_.emplace(Image::open(image_path()));
    return layout;
}

Image &CheckerTest::image() {
    if (!img_) {
        img_.emplace(Image::open(image_path()));
    }
    return *img_;
}

RunResult CheckerTest::check(const RunOptions &opt) {
    return run_checker(image_path(), opt);
}

RunResult CheckerTest::check_faulty(const FaultOptions &opt) {
    return run_faulty_checker(image_path(), opt);
}

void CheckerTest::expect_repair(int status, std::string_view err) {
    RunResult first = check();
    EXPECT_TRUE(Ran(first, status, PHASES, err)) << "(first run)";
    RunResult second = check();
    EXPECT_TRUE(RanClean(second)) << "(second run)";
}

} // namespace kit
