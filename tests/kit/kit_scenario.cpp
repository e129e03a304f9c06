/*
 * Judges finished checker runs and returns GoogleTest assertion results that describe the full run
 * on failure. Ran compares the status and both outputs exactly, RanClean accepts a run that found
 * nothing to repair, and Wrote compares the traced writes. CheckerTest ties these to one image
 * file: a test builds it, may change it through image(), and then runs the checker on it.
 */
#include "kit_scenario.h"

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

// Consumes a run of decimal digits from the front of s.
bool take_number(std::string_view &s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
        n++;
    }
    s.remove_prefix(n);
    return n > 0;
}

// Leaves s untouched on a mismatch. substr stops at the end of s, so a short s is a mismatch and
// not an error.
bool take(std::string_view &s, std::string_view text) {
    if (s.substr(0, text.size()) != text) {
        return false;
    }
    s.remove_prefix(text.size());
    return true;
}

// "ochreck: N blocks used (of N); N directories; N files" and a newline, nothing else.
bool is_summary_line(std::string_view s) {
    // Each step shortens s, which is a by-value view, so the caller's text is unchanged and the
    // final empty() rejects anything after the newline.
    return take(s, PREFIX) && take_number(s) && take(s, " blocks used (of ") && take_number(s) &&
           take(s, "); ") && take_number(s) && take(s, " directories; ") && take_number(s) &&
           take(s, " files\n") && s.empty();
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
    // An empty summary asks only for the right form, with any numbers in it.
    if (!summary.empty()) {
        std::string want = std::string(PREFIX) + std::string(summary) + "\n";
        if (r.err != want) {
            problems += "standard error is not the summary \"" + want.substr(0, want.size() - 1) +
                        "\" alone\n";
        }
    } else {
        if (!is_summary_line(r.err)) {
            problems += "standard error is not a summary line alone\n";
        }
    }
    // An untraced run has no record of its writes, so this tests traced runs only.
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
    // Without this an untraced run, whose list is empty, would pass when no writes are expected.
    if (!r.traced) {
        return ::testing::AssertionFailure()
               << "the run was not traced: use the fault-injecting checker\n"
               << r.describe();
    }
    // Order and repeats count: writes of 5 6 match neither 6 5 nor 5 5 6.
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
    // The old mapping goes first, since the file must not shrink while an Image of it is open.
    // References from an earlier image() call end here.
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
    // Changes made through image() need no sync first, as the mapping is shared with the file.
    return run_checker(image_path(), opt);
}

RunResult CheckerTest::check_faulty(const FaultOptions &opt) {
    return run_faulty_checker(image_path(), opt);
}

void CheckerTest::expect_repair(int status, std::string_view err, const char *file, int line) {
    ::testing::ScopedTrace trace(file, line, "expect_repair");
    // The second run starts from what the first left in the file, so it shows whether the repair
    // was complete. EXPECT_TRUE does not stop the test, so both runs are reported.
    RunResult first = check();
    EXPECT_TRUE(Ran(first, status, PHASES, err)) << "(first run)";
    RunResult second = check();
    EXPECT_TRUE(RanClean(second)) << "(second run)";
}

} // namespace kit
