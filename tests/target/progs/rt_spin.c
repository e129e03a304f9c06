/* rt_spin [N]: a tight loop of exactly 2 * N instructions (N = 0: without end), then
 * status 0. It measures the stand-in's speed and gives its limits something to stop. */
#include "rt_util.h"

static unsigned int parse(const char *s) {
    unsigned int v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (unsigned int)(*s++ - '0');
    }
    return v;
}

int main(int argc, char **argv) {
    unsigned int n = argc > 1 ? parse(argv[1]) : 0;
    if (n == 0) {
        for (;;) {
            __asm__ volatile("");
        }
    }
    /* Two instructions an iteration: the branch and, in its delay slot, the decrement. */
    __asm__ volatile(".set push\n.set noreorder\n"
                     "1: bne %0, $zero, 1b\n"
                     "addiu %0, %0, -1\n"
                     ".set pop\n"
                     : "+r"(n));
    return 0;
}
