/*
 * System-call stubs, one per entry of <ochre/syscalls.def>, and their common tail.
 * A stub loads its call number into v0 in the delay slot of its jump to __syscall and
 * touches nothing else, so the caller's arguments and return address reach the kernel
 * as the o32 convention laid them out.
 */
    .set noreorder
    .text

    .align 2
    .globl __syscall
    .type __syscall, @function
    .ent __syscall
__syscall:
    syscall
    /* a3 is zero on success: the results in v0 (and v1) go back untouched. */
    bne $a3, $zero, 1f
    nop
    jr $ra
    nop
    /* On failure v0 holds the error number; both result words become -1. */
1:  lui $t0, %hi(errno)
    sw $v0, %lo(errno)($t0)
    li $v0, -1
    jr $ra
    li $v1, -1
    .end __syscall
    .size __syscall, . - __syscall

#define OCHRE_SYSCALL(number, name)                                                        \
    .align 2;                                                                              \
    .globl name;                                                                           \
    .type name, @function;                                                                 \
name:                                                                                      \
    j __syscall;                                                                           \
    li $v0, number;                                                                        \
    .size name, . - name;

#include <ochre/syscalls.def>
