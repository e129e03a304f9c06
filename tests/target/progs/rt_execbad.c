/* execv with bad pointers: each call fails with EFAULT and the program goes on. */
#include "rt_util.h"

#include <errno.h>
#include <unistd.h>

static void report(const char *what, int result) {
    rt_put(what);
    rt_put(" ");
    rt_put_int(result);
    rt_put(" errno ");
    rt_put_int(errno);
    rt_put("\n");
}

int main(int argc, char **argv) {
    (void)argc;
    /* The first entry is a valid string, so the bad pointer is met only at the second one. */
    char *bad_entry[] = {argv[0], (char *)0x10000000, 0};
    char *kernel_entry[] = {(char *)0x80000000u, 0};
    /* A successful execv does not return, so a printed line also shows that the program survived
       the call. */
    report("null path", execv((const char *)0, argv));
    report("null vector", execv(argv[0], (char *const *)0));
    report("unmapped argument", execv(argv[0], bad_entry));
    report("kernel argument", execv(argv[0], kernel_entry));
    report("misaligned vector", execv(argv[0], (char *const *)((char *)argv + 1)));
    return 0;
}
