// Host build of the target's formatting engine: the shared table of cases, and the exact
// sequence of runs handed to the send function, which is what printf turns into writes.

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../target/common/libc/printf/__printf.h"

// The engine reports broken invariants through the runtime's reporter; here it is a test
// failure that stops at once.
extern "C" void __bad_assert(const char *file, int line, const char *expr) {
    std::fprintf(stderr, "Assertion failed: %s (%s line %d)\n", expr, file, line);
    std::abort();
}

namespace {

void collect(void *sink, const char *chars, unsigned int count) {
    static_cast<std::vector<std::string> *>(sink)->emplace_back(chars, count);
}

struct formatted {
    int count;
    std::vector<std::string> runs;
};

formatted vformat(const char *format, va_list args) {
    formatted out;
    out.count = __vprintf(collect, &out.runs, format, args);
    return out;
}

formatted format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    formatted out = vformat(format, args);
    va_end(args);
    return out;
}

std::string joined(const std::vector<std::string> &runs) {
    std::string all;
    for (const std::string &run : runs)
        all += run;
    return all;
}

// snprintf's shape for the shared table, without the snprintf front end.
int host_format(char *buf, unsigned int size, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    formatted out = vformat(fmt, args);
    va_end(args);
    std::string all = joined(out.runs);
    if (size > 0) {
        size_t n = std::min<size_t>(all.size(), size - 1);
        std::memcpy(buf, all.data(), n);
        buf[n] = '\0';
    }
    return out.count;
}

} // namespace

#define PF_FORMAT host_format
#include "printf_cases.h"

// The target run of the same table checks that it saw every case.
extern const std::size_t pf_case_count = std::size(pf_cases);

TEST(PrintfEngine, FormatsEveryCaseOfTheTable) {
    for (const pf_case &c : pf_cases) {
        char buf[256];
        std::memset(buf, 'X', sizeof buf);
        int count = c.run(buf, sizeof buf);
        EXPECT_STREQ(buf, c.expected) << "format \"" << c.format << "\"";
        EXPECT_EQ(count, static_cast<int>(std::strlen(c.expected)))
            << "format \"" << c.format << "\"";
    }
}

TEST(PrintfEngine, HandsOverOneRunPerPieceWithoutBuffering) {
    using runs = std::vector<std::string>;
    struct {
        const char *format;
        formatted (*run)();
        runs expected;
    } cases[] = {
        {"", [] { return format(""); }, {}},
        {"ab", [] { return format("ab"); }, {"a", "b"}},
        {"x%", [] { return format("x%"); }, {"x"}},
        {"a%05db", [] { return format("a%05db", -42); }, {"a", "-", "", "0", "0", "42", "b"}},
        {"%-05d|", [] { return format("%-05d|", 42); }, {"", "", "42", " ", " ", " ", "|"}},
        {"%#5x", [] { return format("%#5x", 255); }, {" ", "", "0x", "ff"}},
        {"%3s", [] { return format("%3s", "ab"); }, {" ", "", "", "ab"}},
        {"%c", [] { return format("%c", 0); }, {"", "", ""}},
        {"%3%", [] { return format("%3%"); }, {" ", " ", "", "", "%"}},
    };
    for (const auto &c : cases) {
        formatted out = c.run();
        EXPECT_EQ(out.runs, c.expected) << "format \"" << c.format << "\"";
        EXPECT_EQ(out.count, static_cast<int>(joined(out.runs).size()))
            << "format \"" << c.format << "\"";
    }
}

TEST(PrintfEngine, PadsAWideFieldOneCharacterAtATime) {
    formatted out = format("%300d", 7);
    ASSERT_EQ(out.runs.size(), 302U);
    EXPECT_EQ(out.count, 300);
    EXPECT_EQ(joined(out.runs), std::string(299, ' ') + "7");
}
