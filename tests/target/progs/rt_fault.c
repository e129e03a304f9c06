/* rt_fault KIND: commits one kind of fault, so that the stand-in reports it. */
#include "rt_util.h"

#include <stdlib.h>

/* A function whose first instruction "rewrite" replaces: it can only succeed when a test
 * has made the program's code writable. */
__asm__(".text\n.align 2\n.globl rt_site\n.set push\n.set noreorder\n"
        "rt_site:\naddu $2, $0, $0\njr $31\nnop\n.set pop\n");
extern int rt_site(void);
/* A register jump whose delay slot "rewrite-slot" turns into bc1f. */
__asm__(".text\n.align 2\n.globl rt_jump_site\n.set push\n.set noreorder\n"
        "rt_jump_site:\njr $31\naddu $2, $0, $0\n.set pop\n");
extern int rt_jump_site(void);

int main(int argc, char **argv) {
    if (argc < 2) {
        return 2;
    }
    const char *kind = argv[1];
    if (rt_streq(kind, "unmapped")) {
        return *(volatile int *)0x10000000;
    }
    if (rt_streq(kind, "null")) {
        return *(volatile int *)0;
    }
    if (rt_streq(kind, "kernel")) {
        return *(volatile int *)0x80001000u;
    }
    if (rt_streq(kind, "kernel-mapped")) {
        return *(volatile int *)0xc0001000u;
    }
    if (rt_streq(kind, "kernel-top")) {
        return *(volatile int *)0xfffffff0u;
    }
    if (rt_streq(kind, "kernel-jump")) {
        void (*f)(void) = (void (*)(void))0xa0001000u;
        f();
        return 0;
    }
    if (rt_streq(kind, "kernel-store")) {
        *(volatile int *)0x80400000u = 1;
        return 0;
    }
    if (rt_streq(kind, "misaligned-store")) {
        unsigned int addr = (unsigned int)(unsigned long)argv[1] | 1u;
        __asm__ volatile("sw $zero, 0(%0)" : : "r"(addr) : "memory");
        return 0;
    }
    if (rt_streq(kind, "illegal")) {
        /* A reserved opcode. */
        __asm__ volatile(".word 0x78000000");
        return 0;
    }
    if (rt_streq(kind, "kernel-alias")) {
        /* The kernel's half aliases user memory on the processor that the stand-in
         * emulates; in user mode the alias is an address error. */
        int (*f)(void) = (int (*)(void))((unsigned long)&rt_site | 0x80000000u);
        return f();
    }
    if (rt_streq(kind, "rewrite")) {
        /* Runs the site, then overwrites its first word with mul (MIPS32) and runs it
         * again: a word changed after it was checked is checked again. */
        int first = rt_site();
        *(volatile unsigned int *)(void *)&rt_site = 0x71095002u;
        return first + rt_site() + 40;
    }
    if (rt_streq(kind, "rewrite-slot")) {
        /* The same for the delay slot of a jr: a word that the stand-in cannot hand to its
         * emulator as it is, written while the program runs. */
        int first = rt_jump_site();
        ((volatile unsigned int *)(void *)&rt_jump_site)[1] = 0x45000001u;
        return first + rt_jump_site() + 40;
    }
    if (rt_streq(kind, "jump")) {
        void (*f)(void) = (void (*)(void))0x00400002u;
        f();
        return 0;
    }
    if (rt_streq(kind, "exit")) {
        exit(7);
    }
    return 2;
}
