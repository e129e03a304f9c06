/* Prints its argument count and arguments, one a line, and checks the vectors' shape. */
#include "rt_util.h"

#include <unistd.h>

int main(int argc, char **argv, char **envp) {
    rt_put("argc ");
    rt_put_int(argc);
    rt_put("\n");
    for (int i = 0; i < argc; ++i) {
        rt_put("argv[");
        rt_put_int(i);
        rt_put("] ");
        rt_put(argv[i]);
        rt_put("\n");
    }
    if (argv[argc] != 0) {
        rt_put("argv not terminated\n");
        return 2;
    }
    if (argv != __argv || envp != __environ) {
        rt_put("start-up globals differ\n");
        return 3;
    }
    /* The o32 convention: the stack is 8-byte aligned at every call. */
    volatile unsigned long long aligned = 0;
    if (((unsigned long)&aligned & 7) != 0) {
        rt_put("stack misaligned\n");
        return 4;
    }
    int envc = 0;
    while (envp[envc] != 0) {
        ++envc;
    }
    rt_put("envc ");
    rt_put_int(envc);
    rt_put("\n");
    return 0;
}
