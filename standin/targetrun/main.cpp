// Stands in for the target machine: runs a target executable on the host through the
// Unicorn CPU emulator, serving its system calls as the target kernel would.
//
//   targetrun [--trace FILE] PROGRAM [ARG...]
//
// Exit status: the program's own; 128 plus a signal number for a fault; 126 for a file
// that is not a target executable (or a process that cannot be set up); 2 for a bad
// command line.
#include "image.h"
#include "machine.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace {

constexpr int kStatusUsage = 2;
constexpr int kStatusCannotRun = 126;
// Set in the environment, makes _exit return to its caller (tests exit's fallback).
constexpr const char *kExitReturnsVar = "OCHRE_TARGETRUN_EXIT_RETURNS";

int usage() {
    std::fprintf(stderr, "usage: targetrun [--trace FILE] PROGRAM [ARG...]\n");
    return kStatusUsage;
}

} // namespace

int main(int argc, char **argv) {
    using namespace targetrun;
    int i = 1;
    const char *trace_path = nullptr;
    if (i < argc && std::strcmp(argv[i], "--trace") == 0) {
        if (i + 1 >= argc) {
            return usage();
        }
        trace_path = argv[i + 1];
        i += 2;
    }
    if (i < argc && std::strcmp(argv[i], "--") == 0) {
        ++i;
    }
    if (i >= argc || (argv[i][0] == '-' && argv[i][1] != '\0')) {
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
        if (out.kind == Outcome::Replaced) {
            image = std::move(*out.next);
            args = std::move(out.argv);
            continue;
        }
        if (out.kind == Outcome::Exited) {
            status = out.status & 0xff;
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
