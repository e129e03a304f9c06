/*
 * Scans forward byte by byte, testing for a match before the end, so NUL itself can be found.
 */
#include <string.h>

char *strchr(const char *s, int c) {
    const char ch = (char)c;
    for (;; ++s) {
        if (*s == ch) {
            return (char *)s;
        }
        if (*s == '\0') {
            return NULL;
        }
    }
}
