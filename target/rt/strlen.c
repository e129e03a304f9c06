/*
 * Walks to the terminating NUL; the pointer distance is the length without it.
 */
#include <string.h>

size_t strlen(const char *s) {
    const char *p = s;
    while (*p != '\0') {
        ++p;
    }
    return (size_t)(p - s);
}
