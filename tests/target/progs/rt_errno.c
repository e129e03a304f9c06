/* The -1 and errno convention: a failing call sets errno, a later success leaves it. */
#include "rt_util.h"

#include <errno.h>
#include <unistd.h>

/* The number printed for errno belongs to the tested call only because the successful writes that
   rt_put makes before it is read leave errno unchanged. */
static void report(const char *what, int result) {
    rt_put(what);
    rt_put(" ");
    rt_put_int(result);
    rt_put(" errno ");
    rt_put_int(errno);
    rt_put("\n");
}

int main(void) {
    report("start", 0);
    report("write(9)", write(9, "x", 1));
    report("write(1)", write(1, "ok\n", 3));
    report("fork", fork());
    /* Reports the comparison, 1 or 0, because the identifier itself can differ between runs. */
    report("getpid>0", getpid() > 0);
    report("write(null)", write(1, (const void *)0, 4));
    report("write(huge)", write(1, "abc", 0x7fffffffu));
    report("write(kernel)", write(1, (const void *)0x80000000u, 4));
    report("write(0 bytes)", write(1, (const void *)0, 0));
    report("write(2)", write(2, "to stderr\n", 10));
    report("write(0)", write(0, "x", 1));
    return 0;
}
