/* rt_slots KIND: runs one sequence of delay-slot code and prints "at ADDRESS WORD" (the
 * address and the word of the instruction the case is about), then "result N" with the
 * value the sequence leaves in $t0 when it goes on. */
#include "rt_util.h"

/* Each case keeps the return address in $t9 (the jumps overwrite $ra), starts with $t0 0,
 * $t1 3 and $a0-$a2 set for write(1, "slot\n", 5) ($v0 55), and returns $t0. The label
 * slot_at_NAME marks the instruction the case is about. */
#define SLOT_CASE(name, body)                                                                      \
    __asm__(".text\n.align 2\n.globl slot_" #name "\n.set push\n.set noreorder\n.set noat\n"       \
            "slot_" #name ":\nmove $25, $31\nli $8, 0\nli $9, 3\nli $4, 1\nla $5, slot_text\n"     \
            "li $6, 5\nli $2, 55\n" body "\n9:\njr $25\nmove $2, $8\n.set pop\n");                 \
    extern int slot_##name(void);                                                                  \
    extern const unsigned int slot_at_##name[];

__asm__(".section .rodata\nslot_text: .ascii \"slot\\n\"\n.text\n");

/* A coprocessor 1 branch in the delay slot of a register jump, alone and after a fault. */
SLOT_CASE(bc1f_jr, "la $10, 9f\njr $10\nslot_at_bc1f_jr: .word 0x45000001")
SLOT_CASE(bc1t_jalr, "la $10, 9f\njalr $10\nslot_at_bc1t_jalr: .word 0x45010001")
SLOT_CASE(mul_bc1f, "slot_at_mul_bc1f: .word 0x71095002\nla $10, 9f\njr $10\n.word 0x45000001")
SLOT_CASE(lw_bc1f, "slot_at_lw_bc1f: lw $10, 1($sp)\nla $10, 9f\njr $10\n.word 0x45000001")
/* write in a delay slot: the instruction after the slot adds 1, the target adds 2. */
SLOT_CASE(syscall_taken,
          "slot_at_syscall_taken: beq $0, $0, 1f\nsyscall\naddiu $8, $8, 1\n1: addiu $8, $8, 2")
SLOT_CASE(syscall_not_taken,
          "slot_at_syscall_not_taken: bne $0, $0, 1f\nsyscall\naddiu $8, $8, 1\n1: addiu $8, $8, 2")
SLOT_CASE(syscall_jr, "la $10, 1f\nslot_at_syscall_jr: jr $10\nsyscall\naddiu $8, $8, 1\n"
                      "1: addiu $8, $8, 2")
SLOT_CASE(syscall_jal, "slot_at_syscall_jal: jal 1f\nsyscall\naddiu $8, $8, 1\n"
                       "1: addiu $8, $8, 2")
/* After a write in the slot of a branch not taken, the next branch is no slot's. */
SLOT_CASE(syscall_then_branch, "slot_at_syscall_then_branch: bne $0, $0, 1f\nsyscall\n"
                               "beq $0, $0, 9f\naddiu $8, $8, 1\n1: addiu $8, $8, 4")
/* Branches in delay slots, whether or not the first branch is taken. */
SLOT_CASE(beq_beq, "beq $0, $0, 9f\nslot_at_beq_beq: beq $0, $0, 9f\nnop")
SLOT_CASE(bne_never, "bne $8, $8, 9f\nslot_at_bne_never: beq $0, $0, 9f\nnop")
SLOT_CASE(bltz_zero, "bltz $0, 9f\nslot_at_bltz_zero: bgez $0, 9f\nnop")
SLOT_CASE(j_bne, "j 9f\nslot_at_j_bne: bne $8, $9, 9f\nnop")
SLOT_CASE(jr_jal, "la $10, 9f\njr $10\nslot_at_jr_jal: jal 9f\nnop")
SLOT_CASE(jalr_jr, "la $10, 9f\njalr $10\nslot_at_jalr_jr: jr $10\nnop")
/* A branch after a branch's word, reached by a jump and not as its slot, runs. */
SLOT_CASE(branch_reached, "b 1f\nnop\nb 9f\n1:\nslot_at_branch_reached: b 2f\naddiu $8, $8, 1\n"
                          "2: addiu $8, $8, 2")
/* Jumps to where no instruction can be fetched: the fault names the jump. */
SLOT_CASE(jr_unmapped, "li $10, 0x10000000\nslot_at_jr_unmapped: jr $10\nnop")
SLOT_CASE(jr_kernel, "li $10, 0xa0001000\nslot_at_jr_kernel: jr $10\nnop")
SLOT_CASE(jr_misaligned, "la $10, 9f + 2\nslot_at_jr_misaligned: jr $10\nnop")
SLOT_CASE(jalr_unmapped, "li $10, 0x10000000\nslot_at_jalr_unmapped: jalr $10\nnop")

static const struct {
    const char *name;
    int (*run)(void);
    const unsigned int *at;
} cases[] = {
#define C(name)                                                                                    \
    { #name, slot_##name, slot_at_##name }
    C(bc1f_jr),        C(bc1t_jalr),     C(mul_bc1f),
    C(lw_bc1f),        C(syscall_taken), C(syscall_not_taken),
    C(syscall_jr),     C(syscall_jal),   C(syscall_then_branch),
    C(beq_beq),        C(bne_never),     C(bltz_zero),
    C(j_bne),          C(jr_jal),        C(jalr_jr),
    C(branch_reached), C(jr_unmapped),   C(jr_kernel),
    C(jr_misaligned),  C(jalr_unmapped),
#undef C
};

int main(int argc, char **argv) {
    if (argc != 2) {
        return 2;
    }
    for (unsigned int n = 0; n < sizeof cases / sizeof cases[0]; ++n) {
        if (rt_streq(cases[n].name, argv[1])) {
            rt_put("at ");
            rt_put_hex((unsigned int)(unsigned long)cases[n].at);
            rt_put(" ");
            rt_put_hex(cases[n].at[0]);
            rt_put("\n");
            const int result = cases[n].run();
            rt_put("result ");
            rt_put_int(result);
            rt_put("\n");
            return 0;
        }
    }
    return 2;
}
