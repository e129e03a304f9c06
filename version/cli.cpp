#include "cli.h"

#include "ochre_version.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace ochre {

bool cli_soleoption(int argc, char **argv, const char *option) {
    return argc == 2 && std::strcmp(argv[1], option) == 0;
}

std::string cli_badoption(char **argv, int c) {
    const char *word = argv[optind - 1];
    bool islong = std::strncmp(word, "--", 2) == 0;
    if (optopt != 0 && (c == '?' || !islong)) {
        return std::string("-") + static_cast<char>(optopt);
    }
    return word; // a long option: getopt has stepped past its word
}

int cli_version(const char *prog, int failstatus) {
    std::printf("%s (ochre) %s\n", prog, OCHRE_VERSION);
    return cli_finish(prog, failstatus);
}

int cli_finish(const char *prog, int failstatus) {
    // An unbuffered stream has lost its output already, and fflush then has nothing left
    // to fail on; errno is still that write's.
    bool lost = std::ferror(stdout) != 0;
    int saved = lost ? errno : 0;
    errno = 0;
    if (std::fflush(stdout) != 0 && !lost) {
        lost = true;
        saved = errno;
    }
    if (std::fclose(stdout) != 0 && !lost) {
        lost = true;
        saved = errno;
    }
    if (!lost) {
        return 0;
    }
    std::fprintf(stderr, "%s: standard output: %s\n", prog,
                 saved != 0 ? std::strerror(saved) : "write error");
    return failstatus;
}

int cli_usageerror(const char *prog, const char *trycmd, int status, const char *fmt, ...) {
    std::va_list ap;
    va_start(ap, fmt);
    std::fprintf(stderr, "%s: ", prog);
    std::vfprintf(stderr, fmt, ap);
    std::fprintf(stderr, "\nTry '%s --help'.\n", trycmd);
    va_end(ap);
    return status;
}

} // namespace ochre
