// Stands in for the target machine: runs a target executable on the host through the
// Unicorn CPU emulator, serving its system calls as the target kernel would.
//
//   targetrun [--trace FILE] [--limit COUNT] [--timeout SECONDS] [--] PROGRAM [ARG...]
//   targetrun --help | --version
//
// Exit status: the program's own; 128 plus a signal number for a fault; 124 when a limit
// ended the run; 126 for a file that is not a target executable (or a process that cannot
// be set up); 2 for a bad command line.
#include "image.h"
#include "machine.h"
#include "ochre_version.h"
#include "stdfds.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

constexpr const char *kUsage =
    "usage: targetrun [--trace FILE] [--limit COUNT] [--timeout SECONDS] [--] PROGRAM "
    "[ARG...]\n"
    "       targetrun --help | --version\n";

int usage() {
    std::fputs(kUsage, stderr);
    return kStatusUsage;
}

int help() {
    std::printf("%s\n"
                "Runs a statically linked MIPS-I target executable as the target machine would.\n"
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
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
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
    int i = 1;
    const char *trace_path = nullptr;
    uint64_t insn_limit = 0;
    double seconds = 0;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        return help();
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("targetrun (ochre) %s\n", OCHRE_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    while (i < argc && argv[i][0] == '-' && std::strcmp(argv[i], "--") != 0) {
        const char *opt = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const char *value = argv[i + 1];
        if (std::strcmp(opt, "--trace") == 0 && trace_path == nullptr) {
            trace_path = value;
        } else if (std::strcmp(opt, "--limit") == 0 && insn_limit == 0) {
            if (!parse_count(value, insn_limit)) {
                return usage();
            }
        } else if (std::strcmp(opt, "--timeout") == 0 && seconds == 0) {
            if (!parse_seconds(value, seconds)) {
                return usage();
            }
        } else {
            return usage();
        }
        i += 2;
    }
    if (i < argc && std::strcmp(argv[i], "--") == 0) {
        ++i;
    }
    if (i >= argc) {
        return usage();
    }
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
