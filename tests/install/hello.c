/* A target program built outside the project against the installed runtime. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const char *text = "installed runtime\n";
    if (write(1, text, strlen(text)) != (ssize_t)strlen(text)) {
        return 10;
    }
    if (write(7, text, 1) != -1 || errno != EBADF) {
        return 11;
    }
    volatile unsigned long long big = 1000000000000000000ull;
    printf("%s %llu\n", argc == 1 ? argv[0] : "?", big / 7);
    return argc == 1 && argv[0] != 0 ? (int)(big / 3 % 100) : 12;
}
