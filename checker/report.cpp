#include "report.h"

#include "ochrenames.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int badness = EXIT_CLEAN;
void (*flushhook)();
void (*endhook)(int);
const char *programname = "ochreck";

// Writes "name: " and the formatted text as one line, in one write where it fits the stack
// buffer (lines stay whole beside standard output, and a run with millions of warnings is
// not slowed down by several writes a line). false when the line could not be written whole.
bool writeline(const char *fmt, va_list ap) {
    char small[512];
    va_list again;
    va_copy(again, ap);
    int prefix = snprintf(small, sizeof small, "%s: ", programname);
    int body = -1;
    if (prefix >= 0 && static_cast<size_t>(prefix) < sizeof small) {
        body = vsnprintf(small + prefix, sizeof small - static_cast<size_t>(prefix), fmt, ap);
    } else if (prefix >= 0) {
        body = vsnprintf(nullptr, 0, fmt, ap);
    }
    if (prefix < 0 || body < 0) {
        va_end(again);
        return false;
    }
    size_t len = static_cast<size_t>(prefix) + static_cast<size_t>(body);
    bool ok;
    if (len + 1 <= sizeof small) {
        small[len] = '\n';
        ok = fwrite(small, 1, len + 1, stderr) == len + 1;
    } else {
        // A long program name or a long path: the whole line is formatted on the heap.
        std::string line(len + 1, '\0');
        snprintf(line.data(), line.size(), "%s: ", programname);
        vsnprintf(line.data() + prefix, line.size() - static_cast<size_t>(prefix), fmt, again);
        line[len] = '\n';
        ok = fwrite(line.data(), 1, len + 1, stderr) == len + 1;
    }
    va_end(again);
    return ok;
}

bool writelinef(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    bool ok = writeline(fmt, ap);
    va_end(ap);
    return ok;
}

[[noreturn]] void stop(Level level) {
    // Taken first, so that a failure inside the flush cannot come back here.
    if (void (*flush)() = flushhook) {
        flushhook = nullptr;
        flush();
    }
    if (endhook) {
        endhook(static_cast<int>(level));
    }
    exit(static_cast<int>(level));
}

} // namespace

namespace reportdetail {

void printproblem(unsigned problem, ...) {
    const ProblemInfo &info = PROBLEMS[problem];
    if (info.format[0] != '\0') {
        va_list ap;
        va_start(ap, problem);
        bool written = writeline(info.format, ap);
        va_end(ap);
        if (!written) {
            report_stop<Problem::STDERR_LOST>(strerror(errno));
        }
    }
    if (info.level != Level::Warning) {
        setbadness(static_cast<int>(info.level));
    }
}

void stopproblem(unsigned problem, ...) {
    const ProblemInfo &info = PROBLEMS[problem];
    va_list ap;
    va_start(ap, problem);
    writeline(info.format, ap);
    va_end(ap);
    stop(info.level);
}

} // namespace reportdetail

void setbadness(int level) {
    if (level > badness) {
        badness = level;
    }
}

int report_worst() {
    return badness;
}

void report_setflush(void (*flush)()) {
    flushhook = flush;
}

void report_setend(void (*end)(int status)) {
    endhook = end;
}

void report_setprogram(const char *name) {
    programname = name;
}

void report_reset() {
    badness = EXIT_CLEAN;
    flushhook = nullptr;
    endhook = nullptr;
}

std::string shown(const char *text, size_t maxlen) {
    return ochre::escapename(std::string_view(text, strnlen(text, maxlen)));
}

void invariantfailed(const char *cond, const char *file, int line) {
    static_assert(reportdetail::formatmatches<const char *, const char *, int>(
        problem_info(Problem::INTERNAL_ERROR).format));
    writelinef(problem_info(Problem::INTERNAL_ERROR).format, cond, file, line);
    abort();
}
