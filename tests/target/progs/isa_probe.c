/* isa_probe NAME...: for each case of isa_cases.def named, prints "NAME at ADDRESS" (the
 * address of its instruction), executes the instruction, and prints "ok". */
#include "rt_util.h"

/* Each case is a function of its own: it keeps the return address in $t9 (jal and the
 * linking branches overwrite $ra), sets $t0 and $t1, runs SETUP and the instruction, and
 * returns. Loads and stores use the caller's argument save area at 0($sp). */
#define OCHRE_ISA(name, status, word, setup, probe, message)                                       \
    __asm__(".text\n.align 2\n.globl isa_" #name "\n.set push\n.set noreorder\n.set noat\n"        \
            "isa_" #name ":\nmove $25, $31\nli $8, 12\nli $9, 3\n" setup "\n"                      \
            ".globl isa_at_" #name "\nisa_at_" #name ":\n" probe "\n"                              \
            ".if " #word "\n.word " #word "\n.endif\n"                                             \
            "nop\n1:\njr $25\nnop\n.set pop\n");                                                   \
    extern void isa_##name(void);                                                                  \
    extern const char isa_at_##name[];
#include "../isa_cases.def"
#undef OCHRE_ISA

static const struct {
    const char *name;
    void (*run)(void);
    const char *at;
} cases[] = {
#define OCHRE_ISA(name, status, word, setup, probe, message) {#name, isa_##name, isa_at_##name},
#include "../isa_cases.def"
#undef OCHRE_ISA
};

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        unsigned int n = 0;
        while (n < sizeof cases / sizeof cases[0] && !rt_streq(cases[n].name, argv[i])) {
            ++n;
        }
        if (n == sizeof cases / sizeof cases[0]) {
            rt_put("no case ");
            rt_put(argv[i]);
            rt_put("\n");
            return 2;
        }
        rt_put(argv[i]);
        rt_put(" at ");
        rt_put_hex((unsigned int)(unsigned long)cases[n].at);
        rt_put("\n");
        cases[n].run();
        rt_put("ok\n");
    }
    return 0;
}
