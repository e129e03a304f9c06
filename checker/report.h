// Module report, the checker's bottom layer: repair levels and exit statuses, the worst level
// seen, the one reporting call, fatal stops, names shown safely, and internal invariants.
// Every other module reports through it; it calls no other module of the checker.
//
// Each kind of report is an entry of the problem table (problems.def) that holds its level
// and its text, verdict included. A pass names the problem and gives the values:
//     report<Problem::DIR_LINKCOUNT>(path, ondisk, expected);
// and the call prints the line and records its level, so the two can never disagree. The
// values are checked against the text's conversions when the call is compiled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

// Exit statuses; the first three are also the repair levels that setbadness records.
inline constexpr int EXIT_CLEAN = 0;   // nothing wrong, nothing written
inline constexpr int EXIT_RECOV = 1;   // problems found and repaired
inline constexpr int EXIT_UNRECOV = 2; // at least one problem left standing
inline constexpr int EXIT_FATAL = 3;   // stopped: not an ochre volume, or out of memory
inline constexpr int EXIT_USAGE = 4;   // wrong command line

// What a report means for the exit status; the value is that status.
enum class Level { Warning = 0, Recov = EXIT_RECOV, Unrecov = EXIT_UNRECOV, Fatal = EXIT_FATAL };

enum class Problem : uint16_t {
#define OCHRE_PROBLEM(name, level, format, meaning) name,
#include "problems.def"
#undef OCHRE_PROBLEM
};

struct ProblemInfo {
    const char *name;
    Level level;
    const char *format;
    const char *meaning;
};

inline constexpr ProblemInfo PROBLEMS[] = {
#define OCHRE_PROBLEM(name, level, format, meaning) {#name, Level::level, format, meaning},
#include "problems.def"
#undef OCHRE_PROBLEM
};

constexpr const ProblemInfo &problem_info(Problem p) {
    return PROBLEMS[static_cast<size_t>(p)];
}

namespace reportdetail {

// A text's verdict, the parenthesised end of its line, decides the level it may carry.
constexpr bool verdictagrees(const ProblemInfo &p) {
    std::string_view text = p.format;
    while (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    size_t open = text.rfind('(');
    if (text.empty() || text.back() != ')' || open == std::string_view::npos) {
        return true; // no verdict: a warning, a summary, a stop, or a repair without one
    }
    std::string_view verdict = text.substr(open);
    bool unrecov = verdict == "(NOT FIXED)" || verdict == "(ERROR)";
    bool recov = verdict == "(fixed)" || verdict == "(cleared)" || verdict == "(removed)" ||
                 verdict == "(added)" || verdict == "(merged)" || verdict == "(freed)" ||
                 verdict.starts_with("(fixed: ") || verdict.starts_with("(one renamed: ");
    if (unrecov) {
        return p.level == Level::Unrecov;
    }
    if (recov) {
        return p.level == Level::Recov;
    }
    return p.level == Level::Warning || p.level == Level::Fatal; // "(%lu blocks)" and the like
}

constexpr bool allverdictsagree() {
    for (const ProblemInfo &p : PROBLEMS) {
        if (!verdictagrees(p)) {
            return false;
        }
    }
    return true;
}
static_assert(allverdictsagree(), "a problem's verdict disagrees with its level");

// The conversion a value is printed with.
template <typename T>
constexpr std::string_view conversion() {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, unsigned long>) {
        return "lu";
    } else if constexpr (std::is_same_v<U, unsigned>) {
        return "u";
    } else if constexpr (std::is_same_v<U, int>) {
        return "d";
    } else if constexpr (std::is_same_v<U, const char *> || std::is_same_v<U, char *>) {
        return "s";
    } else {
        return {};
    }
}

// Whether the values, in order, are what the format's conversions print.
template <typename... Args>
consteval bool formatmatches(std::string_view format) {
    const std::string_view wanted[] = {conversion<Args>()..., {}};
    size_t next = 0;
    for (size_t i = 0; i < format.size(); i++) {
        if (format[i] != '%') {
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            i++;
            continue;
        }
        size_t end = i + 1;
        while (end < format.size() && (format[end] == 'l' || format[end] == 'z')) {
            end++;
        }
        if (end >= format.size() || next >= sizeof...(Args) || wanted[next].empty() ||
            format.substr(i + 1, end + 1 - (i + 1)) != wanted[next]) {
            return false;
        }
        next++;
        i = end;
    }
    return next == sizeof...(Args);
}

// The problem's index comes as an unsigned int: a parameter before the values must be a
// type that variadic calls do not promote.
void printproblem(unsigned problem, ...);
[[noreturn]] void stopproblem(unsigned problem, ...);

} // namespace reportdetail

// Prints the problem's line on the error stream and records its level. A line that cannot be
// written stops the check with STDERR_LOST, as lost output does everywhere.
template <Problem P, typename... Args>
void report(Args... args) {
    static_assert(problem_info(P).level != Level::Fatal, "a fatal problem stops the check");
    static_assert(reportdetail::formatmatches<Args...>(problem_info(P).format),
                  "the values do not match the problem's text");
    reportdetail::printproblem(static_cast<unsigned>(P), args...);
}

// Prints the problem's line, lets the flush hook make what the run wrote durable, and ends
// the program with the problem's level as its status.
template <Problem P, typename... Args>
[[noreturn]] void report_stop(Args... args) {
    static_assert(problem_info(P).level == Level::Fatal || problem_info(P).level == Level::Unrecov,
                  "only a fatal or unrecoverable problem stops the check");
    static_assert(reportdetail::formatmatches<Args...>(problem_info(P).format),
                  "the values do not match the problem's text");
    reportdetail::stopproblem(static_cast<unsigned>(P), args...);
}

// Raises the worst repair level seen so far; never lowers it. Only report calls it.
void setbadness(int level);
// The worst level recorded: EXIT_CLEAN, EXIT_RECOV or EXIT_UNRECOV.
int report_worst();
// Called by a stop before the program ends; the driver installs what flushes the image.
void report_setflush(void (*flush)());
// Ends the program after a stop instead of exit(); null restores exit(). A checker run in a
// forked child must not run its parent's atexit handlers and static destructors.
void report_setend(void (*end)(int status));
// The name in front of every line, "ochreck" until the driver sets its front end's.
void report_setprogram(const char *name);
// Forgets the levels recorded and the flush hook, as at the start of a run.
void report_reset();

// A name or path from the volume as it may be shown on a terminal: control bytes become
// a caret and a letter ("^A", "^["), DEL becomes "^?". Reads at most maxlen bytes.
std::string shown(const char *text, size_t maxlen = SIZE_MAX);

// Internal invariants, checked in every build.
[[noreturn]] void invariantfailed(const char *cond, const char *file, int line);
#define OCHRE_ASSERT(cond)                                                                         \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            invariantfailed(#cond, __FILE__, __LINE__);                                            \
        }                                                                                          \
    } while (0)
