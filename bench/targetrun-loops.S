/*
 * The loops of targetrun's benchmark, each about 4 * 10^8 instructions, as a program of
 * its own that needs no runtime: LOOP selects the loop, EXIT the number of the system call
 * that ends it (the target kernel's _exit, or the host kernel's for the comparison).
 *   1: bne + addiu                 2 instructions, 2 * 10^8 times
 *   2: 8 ALU instructions          8 instructions, 5 * 10^7 times
 *   3: 6 ALU instructions, lw, sw  8 instructions, 5 * 10^7 times
 */
    .set noreorder
    .text
    .align 2
    .globl __start
    .type __start, @function
__start:
#if LOOP == 1
    li $t0, 200000000
1:  bne $t0, $zero, 1b
    addiu $t0, $t0, -1
#elif LOOP == 2
    li $t0, 50000000
1:  addiu $t0, $t0, -1
    addu $t1, $t1, $t0
    xor $t2, $t2, $t1
    sll $t3, $t1, 3
    or $t4, $t3, $t2
    subu $t5, $t4, $t1
    bne $t0, $zero, 1b
    and $t6, $t5, $t4
#else
    li $t0, 50000000
    addiu $a0, $sp, -16
1:  addiu $t0, $t0, -1
    lw $t1, 0($a0)
    addu $t1, $t1, $t0
    xor $t2, $t2, $t1
    sw $t2, 4($a0)
    sll $t3, $t1, 3
    bne $t0, $zero, 1b
    or $t4, $t3, $t2
#endif
    li $a0, 0
    li $v0, EXIT
    syscall
    .size __start, . - __start
