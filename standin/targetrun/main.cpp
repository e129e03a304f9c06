// Stands in for the target machine: runs a target executable on the host through the
// Unicorn CPU emulator, serving its system calls as the target kernel would.
//
//   targetrun [--trace FILE] [--limit COUNT] [--timeout SECONDS] [--] PROGRAM [ARG...]
//   targetrun --help | --version
//
// Exit status: the program's own; 128 plus a signal number for a fault; 124 when a limit
// ended the run; 126 for a file that is not a target executable (or a process that cannot
// be set up); 2 for a bad command line; 1 when the trace or the help could not be written.
#include "cli.h"
#include "image.h"
#include "machine.h"
#include "stdfds.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kStatusUsage = 2;
constexpr int kStatusLimit = 124;
constexpr int kStatusCannotRun = 126;
// Set in the environment, makes _exit return to its caller (tests exit's fallback).
constexpr const char *kExitReturnsVar = "OCHRE_TARGETRUN_EXIT_RETURNS";
// Bounds of the limits: beyond them a run is as good as unlimited.
constexpr uint64_t kMaxInsnLimit = uint64_t{1} << 62;
constexpr double kMaxSeconds = 1e7;

constexpr const char *kProg = "targetrun";
constexpr const char *kUsage =
    "Usage: targetrun [--trace FILE] [--limit COUNT] [--timeout SECONDS] [--] PROGRAM "
    "[ARG...]\n"
    "       targetrun --help | --version\n";

int usage(const char *problem, const char *arg = nullptr) {
    if (arg == nullptr) {
        return ochre::cli_usageerror(kProg, kProg, kStatusUsage, "%s", problem);
    }
    return ochre::cli_usageerror(kProg, kProg, kStatusUsage, "%s '%s'", problem, arg);
}

int help() {
    std::printf("%s\n"
                "Runs a statically linked MIPS-I target executable as the target machine would.\n"
                "Options come before PROGRAM; everything after it is the program's own.\n"
                "\n"
                "  --trace FILE       write one line per system call to FILE\n"
                "  --limit COUNT      end the run after COUNT instructions (status %d)\n"
                "  --timeout SECONDS  end the run after SECONDS of time (status %d)\n"
                "  --help             show this text\n"
                "  --version          show the version\n"
                "\n"
                "Status: the program's own; 128 plus the signal of a fault; %d for a limit;\n"
                "%d for a file that cannot run; %d for a bad command line.\n",
                kUsage, kStatusLimit, kStatusLimit, kStatusLimit, kStatusCannotRun, kStatusUsage);
    return ochre::cli_finish(kProg, 1);
}

// A whole number from 1 to kMaxInsnLimit, in decimal digits only.
bool parse_count(const char *text, uint64_t &out) {
    uint64_t v = 0;
    if (*text == '\0') {
        return false;
    }
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || v > kMaxInsnLimit / 10) {
            return false;
        }
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    out = v;
    return v >= 1 && v <= kMaxInsnLimit;
}

// A positive number of seconds, with an optional decimal fraction.
bool parse_seconds(const char *text, double &out) {
    size_t digits = 0;
    size_t dots = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            ++dots;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    if (digits == 0 || dots > 1 || digits > 20) {
        return false;
    }
    out = std::strtod(text, nullptr);
    return out > 0 && out <= kMaxSeconds;
}

} // namespace

int main(int argc, char **argv) {
    using namespace targetrun;
    // Before anything is opened: nothing of the run may become standard output or error.
    if (!ochre::stdfds_ensure()) {
        _exit(kStatusCannotRun);
    }
    const char *trace_path = nullptr;
    uint64_t insn_limit = 0;
    double seconds = 0;
    static const option kLongOpts[] = {
        {"trace", required_argument, nullptr, 't'},   {"limit", required_argument, nullptr, 'l'},
        {"timeout", required_argument, nullptr, 'T'}, {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},       {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    // '+': the first word that is not an option is the program, and the rest its own.
    while ((c = getopt_long(argc, argv, "+:", kLongOpts, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (trace_path != nullptr) {
                return usage("--trace given twice");
            }
            trace_path = optarg;
            break;
        case 'l':
            if (insn_limit != 0) {
                return usage("--limit given twice");
            }
            if (!parse_count(optarg, insn_limit)) {
                return usage("--limit needs a whole number of instructions, not", optarg);
            }
            break;
        case 'T':
            if (seconds != 0) {
                return usage("--timeout given twice");
            }
            if (!parse_seconds(optarg, seconds)) {
                return usage("--timeout needs a positive number of seconds, not", optarg);
            }
            break;
        case 'h':
            return help();
        case 'V':
            return ochre::cli_version(kProg, 1);
        case ':':
            return usage("missing value for", ochre::cli_badoption(argv, c).c_str());
        default:
            return usage("unknown option", ochre::cli_badoption(argv, c).c_str());
        }
    }
    if (optind >= argc) {
        return usage("no program given");
    }
    int i = optind;
    std::string program = argv[i];
    // The program's argument vector starts with its own name, as a shell would pass it.
    std::vector<std::string> args(argv + i, argv + argc);
    std::vector<std::string> envp;
    for (char **e = environ; *e != nullptr; ++e) {
        envp.emplace_back(*e);
    }

    Options options;
    if (insn_limit != 0) {
        options.insn_limit = insn_limit;
    }
    if (seconds > 0) {
        options.deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds));
    }
    const char *returns = std::getenv(kExitReturnsVar);
    options.exit_returns = returns != nullptr && returns[0] != '\0' && std::strcmp(returns, "0");

    std::variant<Image, ImageError> loaded = image_load(program);
    if (auto *e = std::get_if<ImageError>(&loaded)) {
        std::fprintf(stderr, "targetrun: %s: %s\n", program.c_str(), e->message.c_str());
        return kStatusCannotRun;
    }
    if (!machine_argsize(args, envp)) {
        std::fprintf(stderr, "targetrun: %s: argument list too long\n", program.c_str());
        return kStatusCannotRun;
    }
    if (trace_path != nullptr) {
        options.trace = std::fopen(trace_path, "w");
        if (options.trace == nullptr) {
            std::fprintf(stderr, "targetrun: %s: %s\n", trace_path, std::strerror(errno));
            return kStatusUsage;
        }
    }

    Image image = std::move(std::get<Image>(loaded));
    int status = 0;
    while (true) {
        Outcome out = machine_run(image, args, envp, options);
        if (options.insn_limit) {
            // The limit holds for the whole run, across every image that execv loads.
            *options.insn_limit -= std::min(out.executed, *options.insn_limit);
        }
        if (out.kind == Outcome::Replaced) {
            image = std::move(*out.next);
            args = std::move(out.argv);
            continue;
        }
        if (out.kind == Outcome::Exited) {
            status = out.status & 0xff;
        } else if (out.kind == Outcome::Limited) {
            std::fprintf(stderr, "targetrun: %s: %s\n", image.path.c_str(), out.message.c_str());
            status = kStatusLimit;
        } else if (out.kind == Outcome::Faulted) {
            std::fprintf(stderr, "targetrun: %s: %s\n", image.path.c_str(), out.message.c_str());
            status = 128 + out.signal;
        } else {
            std::fprintf(stderr, "targetrun: %s: %s\n", image.path.c_str(), out.message.c_str());
            status = kStatusCannotRun;
        }
        break;
    }
    if (options.trace != nullptr && std::fclose(options.trace) != 0) {
        std::fprintf(stderr, "targetrun: %s: %s\n", trace_path, std::strerror(errno));
        if (status == 0) {
            status = 1;
        }
    }
    return status;
}
