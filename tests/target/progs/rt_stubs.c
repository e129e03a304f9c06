/*
 * Calls every system-call stub that the stand-in does not serve, with no arguments: each
 * must reach the kernel with its own number and fail with ENOSYS. One stub is also called
 * as returning 64 bits, whose failure must read -1 in both result words. The exit status
 * is the number of stubs that did not behave.
 */
#include <errno.h>

/* No other header: the stubs are declared here in one shape. */
#define OCHRE_SYSCALL(number, name) extern long name(void);
#include <ochre/syscalls.def>
#undef OCHRE_SYSCALL

struct stub {
    int number;
    long (*call)(void);
};

static const struct stub stubs[] = {
#define OCHRE_SYSCALL(number, name) {number, name},
#include <ochre/syscalls.def>
#undef OCHRE_SYSCALL
};

/* Served by the stand-in, or ending the program. */
static int served(int number) {
    return number == 2 || number == 3 || number == 5 || number == 55;
}

int main(void) {
    int bad = 0;
    for (unsigned i = 0; i < sizeof stubs / sizeof stubs[0]; ++i) {
        if (served(stubs[i].number)) {
            continue;
        }
        errno = 0;
        if (stubs[i].call() != -1 || errno != ENOSYS) {
            ++bad;
        }
    }
    /* void (*)(void) is the one cast between function types that the compiler accepts. */
    long long (*wide)(void) = (long long (*)(void))(void (*)(void))stubs[0].call;
    errno = 0;
    if (wide() != -1LL || errno != ENOSYS) {
        ++bad;
    }
    return bad;
}
