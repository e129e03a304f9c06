// printf scenarios chosen by the first argument; the result and errno go to descriptor 2
// with a write of their own, so descriptor 1 carries nothing but printf's output.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "pf_util.h"

static void report(int result) {
    char line[64];
    snprintf(line, sizeof line, "result %d errno %d\n", result, errno);
    write(2, line, strlen(line));
}

// Ten thousand characters: more than one datagram of a small socket buffer can carry.
static const char *big_text() {
    static char text[10001];
    memset(text, 'b', sizeof text - 1);
    return text;
}

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    const char *mode = argv[1];
    errno = 0;
    if (pf_same(mode, "empty"))
        report(printf(""));
    else if (pf_same(mode, "runs"))
        report(printf("hi %03d%-3s|\n", 7, "x"));
    else if (pf_same(mode, "then-empty"))
        // One literal character, then three empty pieces.
        report(printf("x%s", ""));
    else if (pf_same(mode, "long"))
        report(printf("%s", "abcd"));
    else if (pf_same(mode, "two-errors"))
        report(printf("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx%s", big_text()));
    else
        return 2;
    return 0;
}
