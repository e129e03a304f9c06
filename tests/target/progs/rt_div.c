/* The runtime's 64-bit division: prints quotient and remainder of each pair of arguments. */
#include "rt_util.h"

static unsigned long long parse(const char *s) {
    unsigned long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (unsigned long long)(*s - '0');
    }
    return v;
}

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        /* volatile: the compiler must not fold the division at build time */
        volatile unsigned long long n = parse(argv[i]);
        volatile unsigned long long d = parse(argv[i + 1]);
        rt_put_u64(n / d);
        rt_put(" ");
        rt_put_u64(n % d);
        rt_put("\n");
    }
    return 0;
}
