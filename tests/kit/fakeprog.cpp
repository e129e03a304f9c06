// A stand-in program for the runner's own tests: it does what its arguments say, in order.
//   out TEXT | err TEXT   write TEXT and a newline to standard output or error
//   env NAME              print NAME=value, or NAME unset, on standard output
//   trace LINES           append LINES (with "\n" for newlines) to $OCHRE_DISK_TRACE
//   hang | flood          sleep forever, or print forever
//   signal N | exit N     end by signal N, or with status N
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string cmd = argv[i];
        const char *arg = i + 1 < argc ? argv[i + 1] : "";
        if (cmd == "out" || cmd == "err") {
            std::FILE *f = cmd == "out" ? stdout : stderr;
            std::fprintf(f, "%s\n", arg);
            std::fflush(f);
            i++;
        } else if (cmd == "env") {
            const char *v = std::getenv(arg);
            if (v != nullptr) {
                std::printf("%s=%s\n", arg, v);
            } else {
                std::printf("%s unset\n", arg);
            }
            std::fflush(stdout);
            i++;
        } else if (cmd == "trace") {
            const char *path = std::getenv("OCHRE_DISK_TRACE");
            std::FILE *f = path != nullptr ? std::fopen(path, "a") : nullptr;
            if (f == nullptr) {
                return 99;
            }
            std::string text;
            for (const char *c = arg; *c != '\0'; c++) {
                if (c[0] == '\\' && c[1] == 'n') {
                    text += '\n';
                    c++;
                } else {
                    text += *c;
                }
            }
            std::fputs(text.c_str(), f);
            std::fclose(f);
            i++;
        } else if (cmd == "hang") {
            for (;;) {
                pause();
            }
        } else if (cmd == "flood") {
            static char line[4096];
            std::memset(line, 'x', sizeof line);
            for (;;) {
                if (write(1, line, sizeof line) < 0) {
                    return 98;
                }
            }
        } else if (cmd == "signal") {
            std::raise(std::atoi(arg));
            return 97;
        } else if (cmd == "exit") {
            return std::atoi(arg);
        } else {
            std::fprintf(stderr, "fakeprog: unknown command %s\n", cmd.c_str());
            return 96;
        }
    }
    return 0;
}
