// Stands in for the target machine: the MIPS-I user-mode instruction set, decoded from the
// opcode maps of the architecture.
#include "isa.h"

#include <array>

namespace targetrun {
namespace {

// Fields that an instruction requires to be zero; later instruction sets give meaning to
// some of them (srl with rs 1 is rotr, jr with the top bit of sa set is jr.hb).
constexpr uint32_t RS = 0x1fu << 21;
constexpr uint32_t RT = 0x1fu << 16;
constexpr uint32_t RD = 0x1fu << 11;
// The masks are joined for each instruction: RD | SA, as mult uses it, is 0xf800 | 0x07c0 =
// 0xffc0, bits 15..6.
constexpr uint32_t SA = 0x1fu << 6;

// One slot of an opcode map. A slot with a null name stands for no instruction; info_of hands out
// the others with their class, unless the word sets a bit of the zero mask.
struct Entry {
    InsnClass cls = InsnClass::Reserved;
    const char *name = nullptr;
    const char *isa = "";
    uint32_t zero = 0; // bits that must be clear
    int cop = 0;
};

// Without a mask, every value of the operand bits is accepted. That suits addi, whose fields are
// all in use, and also syscall and break, whose spare bits may hold a code.
constexpr Entry mips1(const char *name, uint32_t zero = 0) {
    return {InsnClass::MipsI, name, "", zero, 0};
}
// Needs no mask: the word is refused whatever its operand bits hold.
constexpr Entry later(const char *name, const char *isa) {
    return {InsnClass::Later, name, isa, 0, 0};
}
constexpr Entry cop(const char *name, int number) {
    return {InsnClass::Coprocessor, name, "", 0, number};
}
// Its slots in kPrimary are 0x00, 0x01, 0x10, 0x1c and 0x1f, the opcodes that isa_classify sends
// elsewhere. If one lost its case there, info_of would find the null name and call the word
// reserved.
constexpr Entry sub() { // decoded by a second table
    return {InsnClass::MipsI, nullptr, "", 0, 0};
}
constexpr Entry none() {
    return {};
}

constexpr const char *II = "MIPS II";
constexpr const char *III = "MIPS III";
constexpr const char *IV = "MIPS IV";
constexpr const char *M32 = "MIPS32";
constexpr const char *R2 = "MIPS32 release 2";

// Bits 31..26.
constexpr std::array<Entry, 64> kPrimary = {
    sub(), sub(), mips1("j"), mips1("jal"), mips1("beq"), mips1("bne"), mips1("blez", RT),
    mips1("bgtz", RT),
    // 0x08
    mips1("addi"), mips1("addiu"), mips1("slti"), mips1("sltiu"), mips1("andi"), mips1("ori"),
    mips1("xori"), mips1("lui", RS),
    // 0x10
    sub(), cop("cop1", 1), cop("cop2", 2), cop("cop3", 3), later("beql", II), later("bnel", II),
    later("blezl", II), later("bgtzl", II),
    // 0x18
    later("daddi", III), later("daddiu", III), later("ldl", III), later("ldr", III), sub(),
    later("jalx", "MIPS16e"), none(), sub(),
    // 0x20
    mips1("lb"), mips1("lh"), mips1("lwl"), mips1("lw"), mips1("lbu"), mips1("lhu"), mips1("lwr"),
    later("lwu", III),
    // 0x28
    mips1("sb"), mips1("sh"), mips1("swl"), mips1("sw"), later("sdl", III), later("sdr", III),
    mips1("swr"), later("cache", III),
    // 0x30
    later("ll", II), cop("lwc1", 1), cop("lwc2", 2), cop("lwc3", 3), later("lld", III),
    later("ldc1", II), later("ldc2", II), later("ld", III),
    // 0x38
    later("sc", II), cop("swc1", 1), cop("swc2", 2), cop("swc3", 3), later("scd", III),
    later("sdc1", II), later("sdc2", II), later("sd", III)};

// Opcode 0 (SPECIAL), bits 5..0.
constexpr std::array<Entry, 64> kSpecial = {
    mips1("sll", RS), later("movf", IV), mips1("srl", RS), mips1("sra", RS), mips1("sllv", SA),
    none(), mips1("srlv", SA), mips1("srav", SA),
    // 0x08
    mips1("jr", RT | RD | SA), mips1("jalr", RT | SA), later("movz", IV), later("movn", IV),
    mips1("syscall"), mips1("break"), none(), later("sync", II),
    // 0x10
    mips1("mfhi", RS | RT | SA), mips1("mthi", RT | RD | SA), mips1("mflo", RS | RT | SA),
    mips1("mtlo", RT | RD | SA), later("dsllv", III), none(), later("dsrlv", III),
    later("dsrav", III),
    // 0x18
    mips1("mult", RD | SA), mips1("multu", RD | SA), mips1("div", RD | SA), mips1("divu", RD | SA),
    later("dmult", III), later("dmultu", III), later("ddiv", III), later("ddivu", III),
    // 0x20
    mips1("add", SA), mips1("addu", SA), mips1("sub", SA), mips1("subu", SA), mips1("and", SA),
    mips1("or", SA), mips1("xor", SA), mips1("nor", SA),
    // 0x28
    none(), none(), mips1("slt", SA), mips1("sltu", SA), later("dadd", III), later("daddu", III),
    later("dsub", III), later("dsubu", III),
    // 0x30
    later("tge", II), later("tgeu", II), later("tlt", II), later("tltu", II), later("teq", II),
    none(), later("tne", II), none(),
    // 0x38
    later("dsll", III), none(), later("dsrl", III), later("dsra", III), later("dsll32", III),
    none(), later("dsrl32", III), later("dsra32", III)};

// Opcode 1 (REGIMM), bits 20..16.
constexpr std::array<Entry, 32> kRegimm = {
    mips1("bltz"), mips1("bgez"), later("bltzl", II), later("bgezl", II), none(), none(), none(),
    none(),
    // 0x08
    later("tgei", II), later("tgeiu", II), later("tlti", II), later("tltiu", II), later("teqi", II),
    none(), later("tnei", II), none(),
    // 0x10
    mips1("bltzal"), mips1("bgezal"), later("bltzall", II), later("bgezall", II), none(), none(),
    none(), none(),
    // 0x18
    none(), none(), none(), none(), none(), none(), none(), later("synci", R2)};

// Opcode 0x1c (SPECIAL2), bits 5..0: every one is MIPS32.
InsnInfo special2(uint32_t funct) {
    // The function field alone decides here, as none of these words may run. A value not listed
    // gives an empty name, which isa_refusal words as a reserved instruction.
    switch (funct) {
    case 0x00:
        return {InsnClass::Later, "madd", M32, 0};
    case 0x01:
        return {InsnClass::Later, "maddu", M32, 0};
    case 0x02:
        return {InsnClass::Later, "mul", M32, 0};
    case 0x04:
        return {InsnClass::Later, "msub", M32, 0};
    case 0x05:
        return {InsnClass::Later, "msubu", M32, 0};
    case 0x20:
        return {InsnClass::Later, "clz", M32, 0};
    case 0x21:
        return {InsnClass::Later, "clo", M32, 0};
    case 0x3f:
        return {InsnClass::Later, "sdbbp", M32, 0};
    default:
        return {};
    }
}

// Opcode 0x1f (SPECIAL3), bits 5..0: release 2.
InsnInfo special3(uint32_t word) {
    switch (word & 0x3f) {
    case 0x00:
        return {InsnClass::Later, "ext", R2, 0};
    case 0x04:
        return {InsnClass::Later, "ins", R2, 0};
    case 0x20:
        // These share one function code, and bits 10..6 tell them apart: 0x7c021420 has 0x20 in
        // its low six bits and 0x10 in this field, so it is seb.
        switch ((word >> 6) & 0x1f) {
        case 0x02:
            return {InsnClass::Later, "wsbh", R2, 0};
        case 0x10:
            return {InsnClass::Later, "seb", R2, 0};
        case 0x18:
            return {InsnClass::Later, "seh", R2, 0};
        default:
            return {};
        }
    case 0x3b:
        return {InsnClass::Later, "rdhwr", R2, 0};
    default:
        return {};
    }
}

// Opcode 0x10 (COP0): all of it belongs to kernel mode.
InsnInfo cop0(uint32_t word) {
    // Below 0x10 this field itself selects the operation; from 0x10 on, the low six bits do. The
    // word 0x42000010 has rs 0x10 and function 0x10, so it is rfe.
    const uint32_t rs = (word >> 21) & 0x1f;
    if (rs < 0x10) {
        // The table supplies just the mnemonic for the message; the class is Privileged for all
        // sixteen values. The test above keeps the index in range.
        static constexpr const char *kMove[16] = {"mfc0", "dmfc0", "cop0", "cop0", "mtc0", "dmtc0",
                                                  "cop0", "cop0",  "bc0",  "cop0", "cop0", "mfmc0",
                                                  "cop0", "cop0",  "cop0", "cop0"};
        return {InsnClass::Privileged, kMove[rs], "", 0};
    }
    switch (word & 0x3f) {
    case 0x01:
        return {InsnClass::Privileged, "tlbr", "", 0};
    case 0x02:
        return {InsnClass::Privileged, "tlbwi", "", 0};
    case 0x06:
        return {InsnClass::Privileged, "tlbwr", "", 0};
    case 0x08:
        return {InsnClass::Privileged, "tlbp", "", 0};
    case 0x10:
        return {InsnClass::Privileged, "rfe", "", 0};
    case 0x18:
        return {InsnClass::Later, "eret", III, 0};
    case 0x1f:
        return {InsnClass::Later, "deret", M32, 0};
    case 0x20:
        return {InsnClass::Later, "wait", M32, 0};
    default:
        // An operation without a name here is still refused as privileged, not as reserved.
        return {InsnClass::Privileged, "cop0", "", 0};
    }
}

InsnInfo info_of(const Entry &e, uint32_t word) {
    // A table name may be null, but the name in an InsnInfo may not, since isa_refusal builds a
    // string from it. The default result carries an empty name instead.
    if (e.name == nullptr) {
        return {};
    }
    // For addu the mask is SA: 0x00851021 passes, while 0x00851061, with 1 in that field, is
    // reserved. The name is kept so that the refusal can say which instruction was malformed.
    if ((word & e.zero) != 0) {
        return {InsnClass::Reserved, e.name, "", 0};
    }
    return {e.cls, e.name, e.isa, e.cop};
}

} // namespace

// Takes any 32-bit word. The shifts and masks leave six bits for the 64-entry tables and five for
// the 32-entry one, so no index can run past an end. For example, 0x24020001 has opcode 9 and
// comes out of kPrimary as addiu.
InsnInfo isa_classify(uint32_t word) {
    const uint32_t op = word >> 26;
    switch (op) {
    case 0x00:
        return info_of(kSpecial[word & 0x3f], word);
    case 0x01:
        return info_of(kRegimm[(word >> 16) & 0x1f], word);
    case 0x10:
        return cop0(word);
    case 0x1c:
        // Passes the function field only; cop0 and special3 get the whole word because they also
        // look at higher bits.
        return special2(word & 0x3f);
    case 0x1f:
        return special3(word);
    default:
        return info_of(kPrimary[op], word);
    }
}

// Looks at little more than the opcode, so isa_classify must have accepted the word first, as
// check_insn in machine.cpp does. The trap teqi (0x040c0000) shares opcode 1 with bltz and would
// count as a branch here.
bool isa_is_branch(uint32_t word) {
    const uint32_t op = word >> 26;
    if (op == 0x00) {
        const uint32_t funct = word & 0x3f;
        return funct == 0x08 || funct == 0x09; // jr, jalr
    }
    return op >= 0x01 && op <= 0x07; // REGIMM's branches, j, jal, beq, bne, blez, bgtz
}

std::string isa_refusal(const InsnInfo &info) {
    const std::string name = info.name;
    // There is no default label, so a compiler can warn when a class is added to InsnClass without
    // a message here.
    switch (info.cls) {
    case InsnClass::MipsI:
        return name + " is a MIPS-I instruction";
    case InsnClass::Privileged:
        return name + " is privileged (kernel mode only)";
    case InsnClass::Coprocessor:
        return name + " needs coprocessor " + std::to_string(info.coprocessor) +
               ", which this machine lacks";
    case InsnClass::Later:
        return name + " is " + info.isa + ", not MIPS-I";
    case InsnClass::Reserved:
        break;
    }
    // Reserved covers two cases: no instruction at all, which has an empty name, and a known one
    // that info_of found with forbidden bits set, which keeps its name.
    return name.empty() ? "reserved instruction" : name + " with reserved fields set";
}

} // namespace targetrun
