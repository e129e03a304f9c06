/*
 * Entry point of every target program. The kernel passes the argument count, the
 * argument vector and the environment vector in a0, a1 and a2.
 */
    .set noreorder

    .bss
    .align 2
    .globl __argv
    .type __argv, @object
    .size __argv, 4
__argv:
    .space 4
    .globl __environ
    .type __environ, @object
    .size __environ, 4
__environ:
    .space 4

    .text
    .align 2
    .globl __start
    .type __start, @function
    .ent __start
__start:
    la $gp, _gp
    /* The o32 convention wants an 8-byte aligned stack and 16 bytes of argument save
       area below the caller's frame. */
    li $t0, -8
    and $sp, $sp, $t0
    addiu $sp, $sp, -16
    lui $t0, %hi(__argv)
    sw $a1, %lo(__argv)($t0)
    lui $t0, %hi(__environ)
    sw $a2, %lo(__environ)($t0)
    jal main
    nop
    move $s0, $v0
    /* exit does not return; should it ever, call it again with the same status. */
1:  jal exit
    move $a0, $s0
    b 1b
    nop
    .end __start
    .size __start, . - __start
