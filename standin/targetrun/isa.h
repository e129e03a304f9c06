// Stands in for the target machine: which instruction words a MIPS-I processor runs in
// user mode. The emulator models a later processor in kernel mode, so every word is
// judged here before it executes.
#pragma once

#include <cstdint>
#include <string>

namespace targetrun {

enum class InsnClass : uint8_t {
    MipsI,       // a MIPS-I instruction that user mode may execute
    Privileged,  // a MIPS-I coprocessor 0 instruction: kernel mode only
    Coprocessor, // a MIPS-I instruction of a coprocessor that the machine lacks (no FPU)
    Later,       // an instruction of a later instruction set
    Reserved,    // no instruction at all, or a MIPS-I one with reserved fields set
};

struct InsnInfo {
    InsnClass cls = InsnClass::Reserved;
    const char *name = ""; // mnemonic, when the word names an instruction
    const char *isa = "";  // Later: the instruction set that introduced it
    int coprocessor = 0;   // Coprocessor: its number
};

InsnInfo isa_classify(uint32_t word);

// Whether a word that isa_classify finds MIPS-I is a branch or a jump, which has a delay
// slot.
bool isa_is_branch(uint32_t word);

// Why a word that is not of class MipsI cannot run, as a clause for a fault message.
std::string isa_refusal(const InsnInfo &info);

} // namespace targetrun
