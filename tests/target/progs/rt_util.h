/* Output helpers for the runtime's test programs: they use nothing but write. */
#ifndef RT_UTIL_H
#define RT_UTIL_H

#include <string.h>
#include <unistd.h>

static inline void rt_put(const char *s) {
    write(1, s, strlen(s));
}

static inline void rt_put_u64(unsigned long long v) {
    /* The largest 64-bit value has 20 digits, which fit with the terminator. Digits come out
       lowest first, so the buffer is filled from its end. */
    char buf[24];
    char *p = buf + sizeof buf;
    *--p = '\0';
    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    rt_put(p);
}

static inline void rt_put_int(int v) {
    if (v < 0) {
        rt_put("-");
        /* Widening before negating keeps the lowest int in range: -2147483648 gives 2147483648. */
        rt_put_u64(0ull - (unsigned long long)(long long)v);
    } else {
        rt_put_u64((unsigned long long)v);
    }
}

/* v as 0x and eight hexadecimal digits. */
static inline void rt_put_hex(unsigned int v) {
    char buf[11];
    buf[0] = '0';
    buf[1] = 'x';
    for (int i = 0; i < 8; ++i) {
        buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    }
    buf[10] = '\0';
    rt_put(buf);
}

static inline int rt_streq(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    /* Equal only if both strings ended together: "ab" against "abc" compares NUL with 'c' and
       gives 0. */
    return *a == *b;
}

#endif
