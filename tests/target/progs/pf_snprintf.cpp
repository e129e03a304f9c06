// snprintf into buffers of several sizes: prints the result and every byte of an 8-byte
// buffer (NUL as \0, untouched bytes stay #) so a test sees what was stored and what was not.

#include <stdio.h>
#include <string.h>

static void show(const char *label, unsigned int size, int result, const char *buf) {
    printf("%s %u: %d ", label, size, result);
    for (unsigned int i = 0; buf != nullptr && i < 8; i++) {
        if (buf[i] == '\0')
            printf("\\0");
        else
            printf("%c", buf[i]);
    }
    printf("\n");
}

int main() {
    static const unsigned int sizes[] = {8, 7, 6, 4, 1, 0};
    for (unsigned int size : sizes) {
        char buf[8];
        memset(buf, '#', sizeof buf);
        show("size", size, snprintf(buf, size, "%s%d", "abc", 123), buf);
    }
    show("null", 0, snprintf(nullptr, 0, "%s%d", "abc", 123), nullptr);
    return 0;
}
