// Stands in for the target machine: one process of the target kernel, run on the Unicorn
// CPU emulator. The process's memory, its system calls and its faults are served here.
#include "machine.h"

#include "deadline.h"
#include "isa.h"
#include "targeterrno.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <unistd.h>

namespace targetrun {
namespace {

enum SyscallNumber : uint32_t {
#define OCHRE_SYSCALL(number, name) SYS_##name = number,
#include "ochre/syscalls.def"
#undef OCHRE_SYSCALL
};

const char *syscall_name(uint32_t number) {
    switch (number) {
#define OCHRE_SYSCALL(number, name)                                                                \
    case SYS_##name:                                                                               \
        return #name;
#include "ochre/syscalls.def"
#undef OCHRE_SYSCALL
    default:
        return "unknown";
    }
}

// Room for the strings and vectors handed to a new process, and their count.
constexpr uint32_t kArgMax = 256u << 10;
constexpr size_t kMaxArgs = 16384;
constexpr uint32_t kPathMax = 1024;
// Bytes of a write shown in a trace line.
constexpr size_t kTraceBytes = 64;

// Exception codes that the emulator reports through its interrupt hook.
constexpr uint32_t kExcAddrLoad = 12;
constexpr uint32_t kExcAddrStore = 13;
constexpr uint32_t kExcSyscall = 17;
constexpr uint32_t kExcBreak = 18;
constexpr uint32_t kExcCopUnusable = 19;
constexpr uint32_t kExcReserved = 20;
constexpr uint32_t kExcOverflow = 21;
constexpr uint32_t kExcTrap = 22;

// Emulation never ends at this address: it is not a possible instruction address.
constexpr uint64_t kNoUntil = 0xffffffffu;
// Instructions between two looks at the clock when the run has a time limit.
constexpr uint64_t kClockSlice = uint64_t{1} << 20;
// The most code hooks over ranges of read-only code: the emulator looks through all of them
// whenever a hooked instruction runs.
constexpr size_t kMaxCodeHooks = 32;

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

uint32_t be_word(const uint8_t *b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// What is known of a word of executable memory: the instruction check runs once per word
// until a store changes it.
enum WordState : uint8_t {
    kUnchecked = 0,
    kPlain = 1,  // a MIPS-I instruction that is no branch
    kBranch = 2, // a MIPS-I branch or jump: it may not sit in a delay slot itself
    kAccess = 3, // a MIPS-I load or store: its address is checked before it runs
};

// Whether a MIPS-I word is a load or a store (ops 0x20 to 0x2e; the others among them are
// no MIPS-I instructions).
bool is_access(uint32_t word) {
    const uint32_t op = word >> 26;
    return op >= 0x20 && op <= 0x2e && op != 0x27 && op != 0x2c && op != 0x2d;
}

struct CodeRegion {
    uint32_t base = 0;
    uint32_t end = 0; // exclusive
    bool writable = false;
    std::vector<uint8_t> state;  // a WordState per word
    std::vector<uint32_t> words; // the word, once checked as a load or store
};

// The emulator aborts the host while it translates a register jump whose delay slot holds
// a coprocessor 1 branch (bc1f, bc1t, bc1any2, bc1any4 and their forms). Such a slot word
// is never run (it needs coprocessor 1), so the emulator is given this reserved word in its
// place; the original stays what the program reads and what a refusal names.
bool untranslatable_pair(uint32_t first, uint32_t second) {
    const uint32_t funct = first & 0x3f;
    const bool register_jump = (first >> 26) == 0 && (funct == 0x08 || funct == 0x09);
    return register_jump && second >= 0x45000000u && second < 0x45600000u;
}
constexpr uint32_t kStandInWord = 0x00000005; // SPECIAL function 5: reserved

struct SyscallResult {
    uint32_t value = 0;
    uint32_t error = 0; // a target error number, 0 for success
};

class Process {
  public:
    Process(const Image &image, const Options &options) : image_(image), options_(options) {}
    ~Process() {
        timer_.stop();
        if (clean_ != nullptr) {
            uc_context_free(clean_);
        }
        if (uc_ != nullptr) {
            uc_close(uc_);
        }
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &envp);

  private:
    const Image &image_;
    const Options &options_;
    uc_engine *uc_ = nullptr;
    std::map<uint32_t, uint32_t> pages_;             // page number -> UC_PROT_* bits
    const std::vector<std::string> *envp_ = nullptr; // handed on unchanged by execv
    uint32_t last_pc_ = 0;                           // the instruction being executed
    uint32_t prev_pc_ = 0;                           // the instruction before it
    std::optional<Outcome> end_;
    std::vector<CodeRegion> code_;
    // The region of the last instruction checked: its base, its size and its marks.
    uint32_t cur_base_ = 0;
    uint32_t cur_size_ = 0;
    uint8_t *cur_state_ = nullptr;
    uint32_t *cur_words_ = nullptr;
    uint64_t executed_ = 0;   // instructions begun by this image
    uint64_t next_check_ = 0; // when executed_ reaches this, look at the limits
    // Words that the emulator holds as kStandInWord: address -> the program's word.
    std::map<uint32_t, uint32_t> stand_ins_;
    bool stand_in_hooked_ = false;
    bool running_ = false; // code has been translated
    // Words whose stand-in must be decided again once the store that changes them is done.
    std::vector<uint32_t> recheck_;
    uc_context *clean_ = nullptr; // the processor with no branch pending
    // A register that a load of a stand-in word filled, and the value it must have.
    struct LoadFix {
        bool pending = false;
        uint32_t reg = 0;
        uint32_t value = 0;
    } load_fix_;
    // Whether the instruction hook covers every address, or only the words that need it
    // (code_hooks_), which the emulator runs at full speed elsewhere.
    bool every_insn_ = true;
    std::vector<uc_hook> code_hooks_;
    // Without a hook on every instruction, an instruction limit counts whole translated
    // blocks before they run; the block that would pass the limit is run again one
    // instruction at a time (count_each_).
    std::optional<uc_hook> block_hook_;
    uint32_t block_last_ = 0; // the last instruction of the last block counted
    // The emulator stopped before the block at this address to count from here on by
    // instruction. Its PC register may name an instruction of an earlier block then.
    std::optional<uint32_t> count_each_;
    // A time limit without an instruction limit stops the emulator from another thread.
    DeadlineTimer timer_;

    std::string setup(const std::vector<std::string> &argv, const std::vector<std::string> &envp);
    bool map_pages();
    bool hook_code();
    bool hook_every_insn();
    bool hook_blocks();

    uint32_t reg(int r) const {
        uint32_t v = 0;
        uc_reg_read(uc_, r, &v);
        return v;
    }
    void set_reg(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }

    bool accessible(uint32_t addr, uint32_t len, uint32_t prot) const;
    std::optional<std::string> read_string(uint32_t addr, uint32_t max, uint32_t &error) const;
    // The program's memory as it sees it: stand-in words read as the words they replace.
    bool read_memory(uint32_t addr, void *buf, size_t len) const;
    std::optional<uint32_t> word_at(uint32_t addr) const;

    // Ends the process with a fault; `what` names it, and the address of the instruction
    // (`pc`, or the one being executed) is added unless `what` already is about the
    // instruction itself.
    void fault(int signal, std::string what, bool add_pc = true);
    void fault(int signal, const std::string &what, uint32_t pc);
    void fault_insn(int signal, const char *what);
    void refuse(uint32_t addr, uint32_t word, const std::string &why);
    void fault_at(uint32_t addr, const char *access, bool is_misaligned);
    void fault_at(uint32_t addr, const char *access, bool is_misaligned, uint32_t pc);
    void limit_reached(std::string what);
    void check_access(uint32_t word);
    void fault_protected(bool store, uint32_t addr);

    uint8_t *state_of(uint32_t addr);
    bool check_insn(uint32_t addr, uint8_t *state);
    bool in_delay_slot(uint32_t addr);
    uint32_t jump_pc();
    uint32_t branch_resume(uint32_t branch_pc);
    bool resume_at(uint32_t pc);
    void check_limits();
    void code_written(uint32_t addr, uint32_t size, uint64_t value);
    void place_stand_in(uint32_t addr);
    bool hook_stand_ins();
    bool write_word(uint32_t addr, uint32_t word);

    void syscall();
    SyscallResult sys_write(uint32_t fd, uint32_t buf, uint32_t count, std::string &note);
    SyscallResult sys_execv(uint32_t path, uint32_t argv);
    void trace(uint32_t number, const SyscallResult &result, const std::string &note);
    void trace_line(const std::string &line);

    // Counted when the run has a limit, which every instruction counts towards.
    template <bool kCounted>
    static void on_code(uc_engine *uc, uint64_t addr, uint32_t size, void *self);
    __attribute__((noinline)) void step_slow(uint32_t addr);
    __attribute__((noinline)) void step_limited(uint32_t addr);
    static void on_block(uc_engine *uc, uint64_t addr, uint32_t size, void *self);
    static void on_intr(uc_engine *uc, uint32_t intno, void *self);
    static void on_code_write(uc_engine *uc, uc_mem_type type, uint64_t addr, int size,
                              int64_t value, void *self);
    static void on_stand_in_read(uc_engine *uc, uc_mem_type type, uint64_t addr, int size,
                                 int64_t value, void *self);
    static bool on_bad_mem(uc_engine *uc, uc_mem_type type, uint64_t addr, int size, int64_t value,
                           void *self);
};

bool Process::map_pages() {
    for (const Segment &seg : image_.segments) {
        uint32_t prot = 0;
        prot |= seg.read ? UC_PROT_READ : 0;
        prot |= seg.write ? UC_PROT_WRITE : 0;
        prot |= seg.exec ? UC_PROT_EXEC : 0;
        const uint32_t first = seg.vaddr / kPageSize;
        const uint32_t last =
            static_cast<uint32_t>((uint64_t{seg.vaddr} + seg.memsz - 1) / kPageSize);
        for (uint32_t p = first; p <= last; ++p) {
            pages_[p] |= prot; // two segments may share a page
        }
    }
    for (uint32_t p = kStackBase / kPageSize; p < kStackTop / kPageSize; ++p) {
        pages_[p] = UC_PROT_READ | UC_PROT_WRITE;
    }
    // Map runs of pages with the same protection in one go.
    auto it = pages_.begin();
    while (it != pages_.end()) {
        const uint32_t start = it->first;
        const uint32_t prot = it->second;
        uint32_t next = start;
        while (it != pages_.end() && it->first == next && it->second == prot) {
            ++next;
            ++it;
        }
        if (uc_mem_map(uc_, uint64_t{start} * kPageSize, size_t{next - start} * kPageSize, prot) !=
            UC_ERR_OK) {
            return false;
        }
    }
    for (const auto &[page, prot] : pages_) {
        if ((prot & UC_PROT_EXEC) == 0) {
            continue;
        }
        const uint32_t base = page * kPageSize;
        const bool writable = (prot & UC_PROT_WRITE) != 0;
        if (code_.empty() || code_.back().end != base || code_.back().writable != writable) {
            code_.push_back(CodeRegion{base, base, writable, {}, {}});
        }
        code_.back().end = base + kPageSize;
    }
    for (CodeRegion &r : code_) {
        r.state.assign((r.end - r.base) / 4, kUnchecked);
        r.words.assign((r.end - r.base) / 4, 0);
    }
    for (const Segment &seg : image_.segments) {
        if (seg.filesz != 0 && uc_mem_write(uc_, seg.vaddr, image_.file.data() + seg.offset,
                                            seg.filesz) != UC_ERR_OK) {
            return false;
        }
    }
    // Before anything is translated: the words the emulator cannot take get stand-ins.
    std::vector<uint8_t> bytes;
    for (const CodeRegion &r : code_) {
        bytes.resize(r.end - r.base);
        if (uc_mem_read(uc_, r.base, bytes.data(), bytes.size()) != UC_ERR_OK) {
            return false;
        }
        for (size_t off = 4; off < bytes.size(); off += 4) {
            const uint32_t word = be_word(&bytes[off]);
            if (untranslatable_pair(be_word(&bytes[off - 4]), word)) {
                const uint32_t addr = r.base + static_cast<uint32_t>(off);
                stand_ins_.emplace(addr, word);
                if (!write_word(addr, kStandInWord)) {
                    return false;
                }
            }
        }
    }
    return true;
}

std::string Process::setup(const std::vector<std::string> &argv,
                           const std::vector<std::string> &envp) {
    const std::optional<uint32_t> room = machine_argsize(argv, envp);
    if (!room) {
        return "argument list too long";
    }
    uc_err err =
        uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc_);
    if (err != UC_ERR_OK) {
        uc_ = nullptr;
        return std::string("cannot start the emulator: ") + uc_strerror(err);
    }
    // The earliest 32-bit model: the fewest instructions beyond those of MIPS-I.
    if ((err = uc_ctl_set_cpu_model(uc_, UC_CPU_MIPS32_4KC)) != UC_ERR_OK) {
        return std::string("cannot select the processor model: ") + uc_strerror(err);
    }
    if (!map_pages()) {
        return "cannot map the program's memory";
    }

    // The stack, from its top down: the strings, then argc, argv[] and envp[] (each
    // vector ending in a null pointer), 8-byte aligned.
    uint32_t strings = 0;
    for (const auto *vec : {&argv, &envp}) {
        for (const std::string &s : *vec) {
            strings += static_cast<uint32_t>(s.size() + 1);
        }
    }
    const uint32_t str_base = kStackTop - strings;
    const uint32_t words = static_cast<uint32_t>(1 + argv.size() + 1 + envp.size() + 1);
    const uint32_t sp = (str_base - 4 * words) & ~7u;
    std::vector<uint8_t> block(kStackTop - sp, 0);
    auto put_word = [&](uint32_t addr, uint32_t v) {
        const size_t off = addr - sp;
        block[off] = static_cast<uint8_t>(v >> 24);
        block[off + 1] = static_cast<uint8_t>(v >> 16);
        block[off + 2] = static_cast<uint8_t>(v >> 8);
        block[off + 3] = static_cast<uint8_t>(v);
    };
    uint32_t str = str_base;
    uint32_t slot = sp;
    put_word(slot, static_cast<uint32_t>(argv.size()));
    slot += 4;
    for (const auto *vec : {&argv, &envp}) {
        for (const std::string &s : *vec) {
            put_word(slot, str);
            slot += 4;
            std::copy(s.begin(), s.end(), block.begin() + (str - sp));
            str += static_cast<uint32_t>(s.size() + 1);
        }
        put_word(slot, 0);
        slot += 4;
    }
    if (uc_mem_write(uc_, sp, block.data(), block.size()) != UC_ERR_OK) {
        return "cannot lay out the stack";
    }
    set_reg(UC_MIPS_REG_SP, sp);
    set_reg(UC_MIPS_REG_A0, static_cast<uint32_t>(argv.size()));
    set_reg(UC_MIPS_REG_A1, sp + 4);
    set_reg(UC_MIPS_REG_A2, sp + 4 + 4 * static_cast<uint32_t>(argv.size() + 1));

    // No branch is pending yet: the state that resume_at returns to.
    if (uc_context_alloc(uc_, &clean_) != UC_ERR_OK || uc_context_save(uc_, clean_) != UC_ERR_OK) {
        return "cannot save the processor's state";
    }

    // Loads and stores are looked at before they run (see check_access); stores into
    // writable code are seen as they happen.
    // A load of a word with a stand-in needs the instruction after it seen. An instruction
    // limit counts blocks, unless the program may write its code: a store stops the
    // emulator inside a block then.
    every_insn_ =
        !stand_ins_.empty() ||
        (options_.insn_limit &&
         std::any_of(code_.begin(), code_.end(), [](const CodeRegion &r) { return r.writable; }));
    uc_hook hook;
    bool hooked = hook_code() && hook_blocks() &&
                  uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), this, 1,
                              0) == UC_ERR_OK &&
                  uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_bad_mem),
                              this, 1, 0) == UC_ERR_OK;
    for (const CodeRegion &r : code_) {
        hooked = hooked &&
                 (!r.writable || uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE,
                                             reinterpret_cast<void *>(on_code_write), this,
                                             uint64_t{r.base}, uint64_t{r.end} - 1) == UC_ERR_OK);
    }
    if (!hooked || !hook_stand_ins()) {
        return "cannot install the emulator's hooks";
    }
    return {};
}

// Whether a MIPS-I word at addr may run with no look before it: it can raise no exception,
// needs no delay-slot handling, and a branch's target is executable.
bool runs_unseen(uint32_t addr, uint32_t word, const std::vector<CodeRegion> &code) {
    const uint32_t op = word >> 26;
    if (op == 0) {
        switch (word & 0x3f) {
        case 0x00: // sll, srl, sra, sllv, srlv, srav
        case 0x02:
        case 0x03:
        case 0x04:
        case 0x06:
        case 0x07:
        case 0x10: // mfhi, mthi, mflo, mtlo
        case 0x11:
        case 0x12:
        case 0x13:
        case 0x18: // mult, multu, div, divu
        case 0x19:
        case 0x1a:
        case 0x1b:
        case 0x21: // addu, subu, and, or, xor, nor, slt, sltu
        case 0x23:
        case 0x24:
        case 0x25:
        case 0x26:
        case 0x27:
        case 0x2a:
        case 0x2b:
            return true;
        default: // jr, jalr, syscall, break, add, sub
            return false;
        }
    }
    if (op >= 0x09 && op <= 0x0f) { // addiu, slti, sltiu, andi, ori, xori, lui
        return true;
    }
    if (op > 0x07) { // addi, loads and stores (address errors), coprocessors
        return false;
    }
    const uint32_t target =
        op == 0x02 || op == 0x03
            ? ((addr + 4) & 0xf0000000u) | ((word & 0x03ffffffu) << 2)
            : addr + 4 + (static_cast<uint32_t>(static_cast<int16_t>(word & 0xffff)) << 2);
    return target < kKernelBase && std::any_of(code.begin(), code.end(), [&](const CodeRegion &r) {
               return target >= r.base && target < r.end;
           });
}

// Installs the instruction hook: over every address, or over the words that need a look
// before they run (refusals, exceptions, delay slots), judged once here for code that cannot
// change, over all of writable code and over the kernel's half, which no fetch may reach.
bool Process::hook_code() {
    uc_hook hook;
    if (every_insn_) {
        const bool limited =
            options_.insn_limit || options_.deadline != std::chrono::steady_clock::time_point{};
        if (uc_hook_add(uc_, &hook, UC_HOOK_CODE,
                        reinterpret_cast<void *>(limited ? on_code<true> : on_code<false>), this, 1,
                        0) != UC_ERR_OK) {
            return false;
        }
        code_hooks_.push_back(hook);
        return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs; // first and last byte
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> mips_branch;
    std::vector<bool> look;
    uint64_t words = 0;  // of code
    uint64_t looked = 0; // of those, the hooked ones
    for (size_t k = 0; k < code_.size(); ++k) {
        const CodeRegion &r = code_[k];
        if (r.writable) {
            runs.emplace_back(r.base, uint64_t{r.end} - 1);
            continue;
        }
        const size_t n = (r.end - r.base) / 4;
        const bool after_writable = k > 0 && code_[k - 1].end == r.base;
        bytes.resize(r.end - r.base);
        if (uc_mem_read(uc_, r.base, bytes.data(), bytes.size()) != UC_ERR_OK) {
            return false;
        }
        mips_branch.assign(n, 0);
        look.assign(n, false);
        for (size_t i = 0; i < n; ++i) {
            const uint32_t word = be_word(&bytes[4 * i]);
            const uint32_t addr = r.base + static_cast<uint32_t>(4 * i);
            const bool mips_i = isa_classify(word).cls == InsnClass::MipsI;
            mips_branch[i] = mips_i && isa_is_branch(word);
            // The region's ends: a fetch past its last word faults, and its first word may
            // be the delay slot of a branch in writable code before it.
            look[i] = !mips_i || (i == 0 && after_writable) || i == n - 1 ||
                      !runs_unseen(addr, word, code_) ||
                      (i > 0 && mips_branch[i] && mips_branch[i - 1]);
        }
        // A word seen in a delay slot needs its branch seen too (see in_delay_slot).
        for (size_t i = n - 1; i > 0; --i) {
            if (look[i] && mips_branch[i - 1]) {
                look[i - 1] = true;
            }
        }
        for (size_t i = 0; i < n; ++i) {
            if (!look[i]) {
                continue;
            }
            const uint64_t first = r.base + 4 * i;
            if (!runs.empty() && runs.back().second + 1 == first) {
                runs.back().second = first + 3;
            } else {
                runs.emplace_back(first, first + 3);
            }
        }
    }
    // The file's headers, which a segment from the file's start maps with the code, hold
    // many words to look at, but none that runs: their runs take one hook, which leaves
    // fewer hooks for a hooked instruction to go through.
    const std::vector<uint8_t> &file = image_.file;
    const uint64_t headers =
        std::max<uint64_t>(uint64_t{file[40]} << 8 | file[41],
                           be_word(&file[28]) + uint64_t{(uint64_t{file[44]} << 8 | file[45]) *
                                                         (uint64_t{file[42]} << 8 | file[43])});
    for (const Segment &seg : image_.segments) {
        if (seg.offset != 0 || !seg.exec) {
            continue;
        }
        const uint64_t end = seg.vaddr + std::min<uint64_t>(headers, seg.filesz);
        std::vector<std::pair<uint64_t, uint64_t>> joined;
        for (const auto &run : runs) {
            if (!joined.empty() && joined.back().first >= seg.vaddr && run.second < end) {
                joined.back().second = run.second;
            } else {
                joined.push_back(run);
            }
        }
        runs.swap(joined);
    }
    // Too many hooks: join the runs nearest each other. The emulator tries every hook
    // whenever a hooked instruction runs, so when the hooks would cover most of the code
    // many times over, one hook over everything is cheaper.
    for (uint64_t gap = 4; runs.size() > kMaxCodeHooks; gap *= 2) {
        std::vector<std::pair<uint64_t, uint64_t>> joined;
        for (const auto &run : runs) {
            if (!joined.empty() && run.first - joined.back().second - 1 <= gap) {
                joined.back().second = run.second;
            } else {
                joined.push_back(run);
            }
        }
        runs.swap(joined);
    }
    for (const CodeRegion &r : code_) {
        words += (r.end - r.base) / 4;
    }
    for (const auto &[first, last] : runs) {
        looked += (last + 1 - first) / 4;
    }
    if (looked * (runs.size() + 1) > 2 * words) {
        every_insn_ = true;
        return hook_code();
    }
    runs.emplace_back(kKernelBase, 0xffffffffu);
    for (const auto &[first, last] : runs) {
        if (uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on_code<false>), this,
                        first, last) != UC_ERR_OK) {
            return false;
        }
        code_hooks_.push_back(hook);
    }
    return true;
}

// From now on every instruction is seen (and counted, if there is a limit): the hooks over
// ranges and over blocks make way for one over all.
bool Process::hook_every_insn() {
    if (every_insn_) {
        return true;
    }
    for (const uc_hook h : code_hooks_) {
        uc_hook_del(uc_, h);
    }
    code_hooks_.clear();
    if (block_hook_) {
        uc_hook_del(uc_, *block_hook_);
        block_hook_.reset();
        next_check_ = 0;
    }
    every_insn_ = true;
    return hook_code();
}

// An instruction limit without a hook on every instruction: one on every block counts.
bool Process::hook_blocks() {
    if (every_insn_ || !options_.insn_limit) {
        return true;
    }
    uc_hook hook;
    if (uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0) !=
        UC_ERR_OK) {
        return false;
    }
    block_hook_ = hook;
    return true;
}

Outcome Process::run(const std::vector<std::string> &argv, const std::vector<std::string> &envp) {
    envp_ = &envp;
    if (std::string why = setup(argv, envp); !why.empty()) {
        Outcome out;
        out.kind = Outcome::Failed;
        out.message = why;
        return out;
    }
    last_pc_ = image_.entry;
    next_check_ = 0; // the first instruction looks at the limits
    running_ = true;
    if (!every_insn_ && options_.deadline != std::chrono::steady_clock::time_point{}) {
        if (!timer_.start(
                options_.deadline, [](void *uc) { uc_emu_stop(static_cast<uc_engine *>(uc)); },
                uc_)) {
            Outcome out;
            out.kind = Outcome::Failed;
            out.message = "cannot start the time limit's thread";
            return out;
        }
    }
    uc_err err = uc_emu_start(uc_, image_.entry, kNoUntil, 0, 0);
    // A store changed code next to a word the emulator cannot take: it stopped before
    // translating anything more, and goes on once the stand-ins are right again. Or the
    // next block would pass the instruction limit: it stopped before running any of it, and
    // goes on counting each instruction, in code translated again with the hook.
    while (err == UC_ERR_OK && !end_ && !timer_.fired() && (!recheck_.empty() || count_each_)) {
        uint32_t pc = reg(UC_MIPS_REG_PC);
        if (count_each_) {
            pc = *count_each_;
            count_each_.reset();
            if (executed_ != 0) {
                last_pc_ = block_last_;
            }
            if (!hook_every_insn() ||
                uc_ctl_remove_cache(uc_, code_.front().base, code_.back().end) != UC_ERR_OK) {
                Outcome out;
                out.kind = Outcome::Failed;
                out.message = "cannot install the emulator's hooks";
                return out;
            }
        }
        std::vector<uint32_t> words;
        words.swap(recheck_);
        for (const uint32_t a : words) {
            place_stand_in(a);
        }
        if (!hook_stand_ins()) {
            Outcome out;
            out.kind = Outcome::Failed;
            out.message = "cannot install the emulator's hooks";
            return out;
        }
        err = uc_emu_start(uc_, pc, kNoUntil, 0, 0);
    }
    timer_.stop();
    if (!end_ && err == UC_ERR_OK && timer_.fired()) {
        last_pc_ = reg(UC_MIPS_REG_PC);
        limit_reached("time limit reached");
    }
    if (end_) {
        end_->executed = executed_;
        return std::move(*end_);
    }
    // The emulator stopped on its own: classify what it reports.
    switch (err) {
    case UC_ERR_OK:
        fault(SIGBUS, "address error: instruction fetch at " + hex(reg(UC_MIPS_REG_PC)));
        break;
    case UC_ERR_INSN_INVALID:
        fault_insn(SIGILL, "illegal instruction");
        break;
    case UC_ERR_READ_UNALIGNED:
    case UC_ERR_WRITE_UNALIGNED:
    case UC_ERR_FETCH_UNALIGNED:
        fault(SIGBUS, "address error at " + hex(last_pc_));
        break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
    case UC_ERR_FETCH_PROT:
        fault(SIGSEGV, "segmentation fault at " + hex(last_pc_));
        break;
    default: {
        Outcome out;
        out.kind = Outcome::Failed;
        out.message = std::string("emulator failed: ") + uc_strerror(err);
        return out;
    }
    }
    end_->executed = executed_;
    return std::move(*end_);
}

void Process::fault(int signal, std::string what, bool add_pc) {
    if (add_pc) {
        fault(signal, what, last_pc_);
        return;
    }
    if (end_) {
        return; // the first fault ends the process; the rest of its block is noise
    }
    Outcome out;
    out.kind = Outcome::Faulted;
    out.signal = signal;
    out.message = std::move(what);
    end_ = std::move(out);
    uc_emu_stop(uc_);
}

void Process::fault(int signal, const std::string &what, uint32_t pc) {
    fault(signal, what + " (pc " + hex(pc) + ")", false);
}

void Process::limit_reached(std::string what) {
    if (end_) {
        return;
    }
    Outcome out;
    out.kind = Outcome::Limited;
    out.message = std::move(what) + " (pc " + hex(last_pc_) + ")";
    end_ = std::move(out);
    uc_emu_stop(uc_);
}

void Process::refuse(uint32_t addr, uint32_t word, const std::string &why) {
    fault(SIGILL, "illegal instruction " + hex(word) + " at " + hex(addr) + ": " + why, false);
}

// The marks of the executable word at addr (its region becomes the current one), or null.
uint8_t *Process::state_of(uint32_t addr) {
    for (CodeRegion &r : code_) {
        if (addr >= r.base && addr < r.end) {
            cur_base_ = r.base;
            cur_size_ = r.end - r.base;
            cur_state_ = r.state.data();
            cur_words_ = r.words.data();
            return &r.state[(addr - r.base) / 4];
        }
    }
    return nullptr;
}

// Judges the word at addr, not yet known as a MIPS-I instruction, before it executes;
// false (and the process ended) if a MIPS-I processor in user mode would not run it.
bool Process::check_insn(uint32_t addr, uint8_t *state) {
    const std::optional<uint32_t> word = word_at(addr);
    if (!word) {
        return true; // the fetch itself faults, and the emulator reports that
    }
    const InsnInfo info = isa_classify(*word);
    if (info.cls != InsnClass::MipsI) {
        refuse(addr, *word, isa_refusal(info));
        return false;
    }
    if (state != nullptr) {
        *state = isa_is_branch(*word) ? kBranch : is_access(*word) ? kAccess : kPlain;
        cur_words_[(addr - cur_base_) / 4] = *word;
    }
    return true;
}

// Whether the instruction at addr, about to run, runs in the delay slot of a branch: the
// instruction before it was a branch at the address before.
bool Process::in_delay_slot(uint32_t addr) {
    if (prev_pc_ != addr - 4) {
        return false;
    }
    const uint32_t off = prev_pc_ - cur_base_;
    if (off < cur_size_) {
        return cur_state_[off / 4] == kBranch;
    }
    const std::optional<uint32_t> word = word_at(prev_pc_);
    return word && isa_classify(*word).cls == InsnClass::MipsI && isa_is_branch(*word);
}

// The instruction that sent the processor where it failed to fetch: the jump whose delay
// slot ran last, or else the last instruction.
uint32_t Process::jump_pc() {
    const uint32_t slot = last_pc_;
    const uint32_t saved_base = cur_base_;
    const uint32_t saved_size = cur_size_;
    uint8_t *const saved_state = cur_state_;
    uint32_t *const saved_words = cur_words_;
    const uint8_t *state = state_of(slot);
    const bool after_jump = state != nullptr && in_delay_slot(slot);
    cur_base_ = saved_base;
    cur_size_ = saved_size;
    cur_state_ = saved_state;
    cur_words_ = saved_words;
    return after_jump ? prev_pc_ : slot;
}

// Where execution goes on after the delay slot of the branch at branch_pc, from the
// registers as the branch saw them (its slot has not changed them yet): the branch's
// target when it is taken, else the instruction after the slot.
uint32_t Process::branch_resume(uint32_t branch_pc) {
    const uint32_t word = word_at(branch_pc).value_or(0);
    const auto r = [this](uint32_t field) {
        return static_cast<int32_t>(reg(UC_MIPS_REG_0 + static_cast<int>(field & 31)));
    };
    const int32_t rs = r(word >> 21);
    const int32_t rt = r(word >> 16);
    const uint32_t offset = static_cast<uint32_t>(static_cast<int16_t>(word & 0xffff)) << 2;
    const uint32_t relative = branch_pc + 4 + offset;
    bool taken = false;
    switch (word >> 26) {
    case 0x00: // jr, jalr
        return static_cast<uint32_t>(rs);
    case 0x01: // bltz, bgez, bltzal, bgezal: bit 16 asks for rs >= 0
        taken = ((word >> 16) & 1) != 0 ? rs >= 0 : rs < 0;
        break;
    case 0x02: // j, jal
    case 0x03:
        return ((branch_pc + 4) & 0xf0000000u) | ((word & 0x03ffffffu) << 2);
    case 0x04:
        taken = rs == rt;
        break;
    case 0x05:
        taken = rs != rt;
        break;
    case 0x06:
        taken = rs <= 0;
        break;
    case 0x07:
        taken = rs > 0;
        break;
    default:
        break;
    }
    return taken ? relative : branch_pc + 8;
}

// Goes on at pc with no branch pending: the emulator keeps a branch pending across an
// exception in its delay slot, and would take it again after whatever runs next. Only the
// registers that a user-mode program changes are carried over.
bool Process::resume_at(uint32_t pc) {
    uint32_t regs[32];
    for (int i = 1; i < 32; ++i) {
        regs[i] = reg(UC_MIPS_REG_0 + i);
    }
    const uint32_t hi = reg(UC_MIPS_REG_HI);
    const uint32_t lo = reg(UC_MIPS_REG_LO);
    if (uc_context_restore(uc_, clean_) != UC_ERR_OK) {
        return false;
    }
    for (int i = 1; i < 32; ++i) {
        set_reg(UC_MIPS_REG_0 + i, regs[i]);
    }
    set_reg(UC_MIPS_REG_HI, hi);
    set_reg(UC_MIPS_REG_LO, lo);
    set_reg(UC_MIPS_REG_PC, pc);
    return true;
}

void Process::check_limits() {
    const bool timed = options_.deadline != std::chrono::steady_clock::time_point{};
    if (options_.insn_limit && executed_ > *options_.insn_limit) {
        limit_reached("instruction limit reached");
        return;
    }
    if (timed && std::chrono::steady_clock::now() >= options_.deadline) {
        limit_reached("time limit reached");
        return;
    }
    next_check_ = timed ? executed_ + kClockSlice : UINT64_MAX;
    if (options_.insn_limit) {
        next_check_ = std::min(next_check_, *options_.insn_limit);
    }
}

bool Process::write_word(uint32_t addr, uint32_t word) {
    const uint8_t b[4] = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    return uc_mem_write(uc_, addr, b, 4) == UC_ERR_OK;
}

// Gives the word at addr a stand-in, or takes its stand-in away, as its neighbour asks;
// never from a hook, where the emulator is accessing memory.
void Process::place_stand_in(uint32_t addr) {
    const std::optional<uint32_t> word = word_at(addr);
    const std::optional<uint32_t> before = word_at(addr - 4);
    if (!word) {
        return;
    }
    const bool needed = before && untranslatable_pair(*before, *word);
    const auto it = stand_ins_.find(addr);
    if (needed) {
        stand_ins_[addr] = *word;
        write_word(addr, kStandInWord);
    } else if (it != stand_ins_.end()) {
        stand_ins_.erase(it);
        write_word(addr, *word);
    }
    uc_ctl_remove_cache(uc_, uint64_t{addr} - 4, uint64_t{addr} + 4);
}

// Once there are stand-ins, the program's loads from executable memory read the words they
// replace. Only then: a load hook anywhere takes every load off the emulator's fast path.
bool Process::hook_stand_ins() {
    if (stand_ins_.empty() || stand_in_hooked_ || code_.empty()) {
        return true;
    }
    if (!hook_every_insn()) {
        return false;
    }
    uc_hook hook;
    stand_in_hooked_ = true;
    const uint64_t first = code_.front().base;
    const uint64_t last = uint64_t{code_.back().end} - 1;
    const bool hooked =
        uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ, reinterpret_cast<void *>(on_stand_in_read), this,
                    first, last) == UC_ERR_OK;
    // Code translated without the hook reads memory without it.
    return hooked && (!running_ || uc_ctl_remove_cache(uc_, first, last + 1) == UC_ERR_OK);
}

// A store into executable memory: the words it changes are checked again when they run.
// One that changes a word with a stand-in, or makes a pair the emulator cannot take, stops
// the emulator until the store is done and the stand-ins are right (see run).
void Process::code_written(uint32_t addr, uint32_t size, uint64_t value) {
    const uint32_t first = addr & ~3u;
    const uint32_t last = static_cast<uint32_t>((uint64_t{addr} + size - 1) & ~uint64_t{3});
    bool stop = false;
    for (uint32_t w = first;; w += 4) {
        if (uint8_t *state = state_of(w)) {
            *state = kUnchecked;
        }
        // The word as the store leaves it.
        std::optional<uint32_t> now = word_at(w);
        if (now) {
            uint32_t word = *now;
            for (uint32_t i = 0; i < size; ++i) {
                const uint32_t at = addr + i;
                if (at >= w && at < w + 4) {
                    const uint32_t shift = 8 * (3 - (at - w));
                    const uint32_t byte =
                        static_cast<uint32_t>(value >> (8 * (size - 1 - i))) & 0xffu;
                    word = (word & ~(0xffu << shift)) | (byte << shift);
                }
            }
            const std::optional<uint32_t> before = word_at(w - 4);
            const std::optional<uint32_t> after = word_at(w + 4);
            const auto stand_in = stand_ins_.find(w);
            if (stand_in != stand_ins_.end()) {
                // The store changes the program's word; memory is put right once it is done
                // (memory cannot be written while the emulator accesses it).
                stand_in->second = word;
                stop = true;
            }
            if ((before && untranslatable_pair(*before, word)) ||
                (after && untranslatable_pair(word, *after)) || stand_ins_.count(w + 4) != 0) {
                stop = true;
            }
            if (stop) {
                recheck_.push_back(w);
                recheck_.push_back(w + 4);
            }
        }
        if (w == last) {
            break;
        }
    }
    if (stop) {
        uc_emu_stop(uc_);
    }
}

void Process::fault_insn(int signal, const char *what) {
    std::string word;
    if (const std::optional<uint32_t> w = word_at(last_pc_)) {
        // Appended, not "literal" + string: GCC 12 reports a false overlap for that.
        word.assign(1, ' ').append(hex(*w));
    }
    fault(signal, what + word + " at " + hex(last_pc_), false);
}

void Process::fault_at(uint32_t addr, const char *access, bool is_misaligned) {
    fault_at(addr, access, is_misaligned, last_pc_);
}

void Process::fault_at(uint32_t addr, const char *access, bool is_misaligned, uint32_t pc) {
    if (addr >= kKernelBase) {
        fault(SIGBUS,
              std::string("address error: ") + (is_misaligned ? "misaligned " : "") + access +
                  " at " + hex(addr) + " in the kernel's address space",
              pc);
    } else if (is_misaligned) {
        fault(SIGBUS, std::string("address error: misaligned ") + access + " at " + hex(addr), pc);
    } else {
        fault(SIGSEGV,
              std::string("segmentation fault: ") + access + " at unmapped address " + hex(addr),
              pc);
    }
}

bool Process::read_memory(uint32_t addr, void *buf, size_t len) const {
    if (len != 0 && uc_mem_read(uc_, addr, buf, len) != UC_ERR_OK) {
        return false;
    }
    const uint64_t end = uint64_t{addr} + len;
    for (auto it = stand_ins_.lower_bound(addr >= 3 ? addr - 3 : 0);
         it != stand_ins_.end() && it->first < end; ++it) {
        for (uint32_t i = 0; i < 4; ++i) {
            const uint64_t at = uint64_t{it->first} + i;
            if (at >= addr && at < end) {
                static_cast<uint8_t *>(buf)[at - addr] =
                    static_cast<uint8_t>(it->second >> (8 * (3 - i)));
            }
        }
    }
    return true;
}

std::optional<uint32_t> Process::word_at(uint32_t addr) const {
    uint8_t b[4];
    if (!read_memory(addr, b, 4)) {
        return std::nullopt;
    }
    return be_word(b);
}

bool Process::accessible(uint32_t addr, uint32_t len, uint32_t prot) const {
    if (len == 0) {
        return true;
    }
    const uint64_t end = uint64_t{addr} + len;
    if (end > kKernelBase) {
        return false;
    }
    for (uint64_t p = addr / kPageSize; p <= (end - 1) / kPageSize; ++p) {
        const auto it = pages_.find(static_cast<uint32_t>(p));
        if (it == pages_.end() || (it->second & prot) != prot) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Process::read_string(uint32_t addr, uint32_t max,
                                                uint32_t &error) const {
    std::string out;
    char chunk[256];
    while (true) {
        // Never read across a page boundary in one piece: the next page may be missing.
        const uint32_t room = kPageSize - addr % kPageSize;
        const uint32_t n = std::min<uint32_t>(room, sizeof chunk);
        if (!accessible(addr, n, UC_PROT_READ) || !read_memory(addr, chunk, n)) {
            error = TE_FAULT;
            return std::nullopt;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (chunk[i] == '\0') {
                return out;
            }
            if (out.size() >= max) {
                error = TE_NAMETOOLONG;
                return std::nullopt;
            }
            out.push_back(chunk[i]);
        }
        addr += n;
    }
}

SyscallResult Process::sys_write(uint32_t fd, uint32_t buf, uint32_t count, std::string &note) {
    if (fd > 2) {
        return {0, TE_BADF};
    }
    if (!accessible(buf, count, UC_PROT_READ)) {
        return {0, TE_FAULT};
    }
    std::vector<char> data(count);
    if (!read_memory(buf, data.data(), count)) {
        return {0, TE_FAULT};
    }
    // One host write of the same bytes; a short count is the program's to handle. An empty
    // write still reaches the host (it reports a bad descriptor), with a valid buffer.
    char none = 0;
    const ssize_t n = ::write(static_cast<int>(fd), count != 0 ? data.data() : &none, count);
    if (n < 0) {
        return {0, target_errno(errno)};
    }
    if (options_.trace != nullptr) {
        note = " \"";
        for (size_t i = 0; i < data.size() && i < kTraceBytes; ++i) {
            const unsigned char c = static_cast<unsigned char>(data[i]);
            if (c == '"' || c == '\\') {
                note += '\\';
                note += static_cast<char>(c);
            } else if (c >= 0x20 && c < 0x7f) {
                note += static_cast<char>(c);
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", c);
                note += esc;
            }
        }
        note += data.size() > kTraceBytes ? "\"..." : "\"";
    }
    return {static_cast<uint32_t>(n), 0};
}

SyscallResult Process::sys_execv(uint32_t path_addr, uint32_t argv_addr) {
    uint32_t error = 0;
    const std::optional<std::string> path = read_string(path_addr, kPathMax, error);
    if (!path) {
        return {0, error};
    }
    std::vector<std::string> argv;
    uint32_t total = 0;
    for (uint32_t slot = argv_addr;; slot += 4) {
        uint8_t word[4];
        if (slot % 4 != 0 || !accessible(slot, 4, UC_PROT_READ) || !read_memory(slot, word, 4)) {
            return {0, TE_FAULT};
        }
        const uint32_t ptr =
            uint32_t{word[0]} << 24 | uint32_t{word[1]} << 16 | uint32_t{word[2]} << 8 | word[3];
        if (ptr == 0) {
            break;
        }
        if (argv.size() >= kMaxArgs) {
            return {0, TE_2BIG};
        }
        std::optional<std::string> arg = read_string(ptr, kArgMax - total, error);
        if (!arg) {
            return {0, error == TE_NAMETOOLONG ? uint32_t{TE_2BIG} : error};
        }
        total += static_cast<uint32_t>(arg->size() + 1);
        argv.push_back(std::move(*arg));
    }
    if (!machine_argsize(argv, *envp_)) {
        return {0, TE_2BIG};
    }
    if (path->empty()) {
        return {0, TE_NOENT};
    }
    std::variant<Image, ImageError> loaded = image_load(*path);
    if (auto *e = std::get_if<ImageError>(&loaded)) {
        return {0, e->host_errno != 0 ? target_errno(e->host_errno) : uint32_t{TE_NOEXEC}};
    }
    Outcome out;
    out.kind = Outcome::Replaced;
    out.next = std::move(std::get<Image>(loaded));
    out.argv = std::move(argv);
    end_ = std::move(out);
    uc_emu_stop(uc_);
    return {0, 0};
}

void Process::syscall() {
    const uint32_t number = reg(UC_MIPS_REG_V0);
    const uint32_t a0 = reg(UC_MIPS_REG_A0);
    const uint32_t a1 = reg(UC_MIPS_REG_A1);
    const uint32_t a2 = reg(UC_MIPS_REG_A2);
    SyscallResult result;
    std::string note;
    switch (number) {
    case SYS_write:
        result = sys_write(a0, a1, a2, note);
        break;
    case SYS_getpid:
        result.value = static_cast<uint32_t>(::getpid());
        break;
    case SYS_execv:
        result = sys_execv(a0, a1);
        if (result.error == 0) {
            note = " (image replaced)";
        }
        break;
    case SYS__exit:
        if (options_.exit_returns) {
            note = " (returned for testing)";
            break;
        }
        {
            Outcome out;
            out.kind = Outcome::Exited;
            out.status = static_cast<int32_t>(a0);
            end_ = std::move(out);
        }
        uc_emu_stop(uc_);
        trace_line(std::to_string(number) + " " + syscall_name(number) + "(" + hex(a0) + ", " +
                   hex(a1) + ", " + hex(a2) + ", " + hex(reg(UC_MIPS_REG_A3)) + ") = exit " +
                   std::to_string(static_cast<int32_t>(a0)));
        return;
    default:
        result.error = TE_NOSYS;
        break;
    }
    trace(number, result, note);
    if (result.error != 0) {
        set_reg(UC_MIPS_REG_V0, result.error);
        set_reg(UC_MIPS_REG_A3, 1);
    } else {
        set_reg(UC_MIPS_REG_V0, result.value);
        set_reg(UC_MIPS_REG_A3, 0);
    }
}

void Process::trace(uint32_t number, const SyscallResult &result, const std::string &note) {
    if (options_.trace == nullptr) {
        return;
    }
    std::string line = std::to_string(number) + " " + syscall_name(number) + "(" +
                       hex(reg(UC_MIPS_REG_A0)) + ", " + hex(reg(UC_MIPS_REG_A1)) + ", " +
                       hex(reg(UC_MIPS_REG_A2)) + ", " + hex(reg(UC_MIPS_REG_A3)) + ") = ";
    if (result.error != 0) {
        line += "-1 " + std::string(target_errno_name(result.error)) + " (" +
                std::to_string(result.error) + ")";
    } else {
        line += std::to_string(static_cast<int32_t>(result.value));
    }
    trace_line(line + note);
}

void Process::trace_line(const std::string &line) {
    if (options_.trace != nullptr) {
        std::fprintf(options_.trace, "%s\n", line.c_str());
        std::fflush(options_.trace);
    }
}

// Runs before every instruction. The common case, a word already checked in the region of
// the last one that is no branch in a delay slot, stays short: the emulator calls this at
// every step.
template <bool kCounted>
void Process::on_code(uc_engine *, uint64_t addr64, uint32_t, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t addr = static_cast<uint32_t>(addr64);
    if (kCounted && ++self.executed_ > self.next_check_) {
        self.step_limited(addr);
        return;
    }
    const uint32_t off = addr - self.cur_base_;
    if (off < self.cur_size_) {
        const uint8_t *state = self.cur_state_ + off / 4;
        // A branch needs the slow path only right after the word before it, when that is
        // a branch too (or lies in another region).
        if (*state == kPlain || (*state == kBranch && (self.last_pc_ != addr - 4 ||
                                                       (off >= 4 && state[-1] != kBranch)))) {
            self.prev_pc_ = self.last_pc_;
            self.last_pc_ = addr;
            return;
        }
        if (*state == kAccess) {
            self.prev_pc_ = self.last_pc_;
            self.last_pc_ = addr;
            self.check_access(self.cur_words_[off / 4]);
            return;
        }
    }
    self.step_slow(addr);
}

// A limit may be reached: looks, then takes the instruction as step_slow does.
void Process::step_limited(uint32_t addr) {
    check_limits();
    if (!end_) {
        step_slow(addr);
    }
}

void Process::step_slow(uint32_t addr) {
    // The emulated processor runs in kernel mode, where the kernel's half of the address
    // space aliases user memory: a user-mode fetch there is an address error.
    if (addr >= kKernelBase) {
        fault_at(addr, "instruction fetch", addr % 4 != 0, jump_pc());
        return;
    }
    if (addr % 4 != 0) {
        fault(SIGBUS, "address error: misaligned instruction fetch at " + hex(addr), jump_pc());
        return;
    }
    if (load_fix_.pending) {
        load_fix_.pending = false;
        set_reg(UC_MIPS_REG_0 + static_cast<int>(load_fix_.reg), load_fix_.value);
    }
    prev_pc_ = last_pc_;
    last_pc_ = addr;
    uint8_t *state = state_of(addr);
    if ((state == nullptr || *state == kUnchecked) && !check_insn(addr, state)) {
        return;
    }
    if (state != nullptr && *state == kBranch && in_delay_slot(addr)) {
        refuse(addr, word_at(addr).value_or(0), "branch in a delay slot");
    }
    if (state != nullptr && *state == kAccess) {
        check_access(cur_words_[(addr - cur_base_) / 4]);
    }
}

// Ends the process before the load or store `word` (the instruction being executed) reaches
// a misaligned address or the kernel's half of the address space, where the emulated
// processor would reach user memory. A hook on memory accesses would take every access off
// the emulator's fast path.
void Process::check_access(uint32_t word) {
    const uint32_t op = word >> 26;
    const uint32_t base = reg(UC_MIPS_REG_0 + static_cast<int>((word >> 21) & 31));
    const uint32_t addr = base + static_cast<uint32_t>(static_cast<int16_t>(word & 0xffff));
    // Halfwords (ops 0x21, 0x25, 0x29) and words (0x23, 0x2b) must be aligned; bytes and
    // the unaligned word accesses (lwl, lwr, swl, swr) need not.
    const bool misaligned = ((op & 3) == 1 && addr % 2 != 0) || ((op & 3) == 3 && addr % 4 != 0);
    if (!misaligned && addr < kKernelBase) {
        return;
    }
    const bool store = op >= 0x28;
    // The emulator finds a page without the access's permission before a misaligned address.
    if (addr < kKernelBase) {
        const auto page = pages_.find(addr / kPageSize);
        if (page != pages_.end() && (page->second & (store ? UC_PROT_WRITE : UC_PROT_READ)) == 0) {
            fault_protected(store, addr);
            return;
        }
    }
    fault_at(addr, store ? "store" : "load", misaligned);
}

void Process::fault_protected(bool store, uint32_t addr) {
    fault(SIGSEGV, store ? "segmentation fault: store to read-only address " + hex(addr)
                         : "segmentation fault: load from protected address " + hex(addr));
}

// Runs before each translated block of an image with an instruction limit: the whole
// block counts unless it would pass the limit.
void Process::on_block(uc_engine *, uint64_t addr, uint32_t size, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint64_t n = size / 4;
    const uint64_t limit = *self.options_.insn_limit;
    if (self.executed_ + n <= limit) {
        self.executed_ += n;
        self.block_last_ = static_cast<uint32_t>(addr) + size - 4;
        return;
    }
    if (self.executed_ >= limit) {
        // The limit ended with the last block: it names that block's last instruction (or
        // the entry point, when an earlier image used up the limit).
        if (self.executed_ != 0) {
            self.last_pc_ = self.block_last_;
        }
        self.limit_reached("instruction limit reached");
        return;
    }
    // The emulator stops before it runs any of the block.
    self.count_each_ = static_cast<uint32_t>(addr);
    uc_emu_stop(self.uc_);
}

void Process::on_intr(uc_engine *, uint32_t intno, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    if (self.end_) {
        return;
    }
    switch (intno) {
    case kExcSyscall: {
        // In a delay slot, the call completes the branch as the kernel would, which
        // returns to the branch's target when it is taken.
        const uint32_t at = self.last_pc_;
        self.state_of(at);
        const bool in_slot = self.in_delay_slot(at);
        const uint32_t resume = in_slot ? self.branch_resume(self.prev_pc_) : at + 4;
        self.syscall();
        if (in_slot && !self.end_ && !self.resume_at(resume)) {
            Outcome out;
            out.kind = Outcome::Failed;
            out.message = "cannot restore the processor's state";
            self.end_ = std::move(out);
            uc_emu_stop(self.uc_);
        }
        return;
    }
    case kExcAddrLoad:
    case kExcAddrStore: {
        // A misaligned load or store, or a fetch from a misaligned address: the target of
        // the jump whose delay slot ran last.
        const uint32_t word = self.word_at(self.last_pc_).value_or(0);
        const uint32_t op = word >> 26;
        const bool access = op >= 0x20 && op <= 0x2e && op != 0x27 && op != 0x2c && op != 0x2d;
        if (access) {
            const uint32_t base = self.reg(UC_MIPS_REG_0 + static_cast<int>((word >> 21) & 31));
            const uint32_t addr = base + static_cast<uint32_t>(static_cast<int16_t>(word & 0xffff));
            self.fault_at(addr, op >= 0x28 ? "store" : "load", true);
            return;
        }
        const uint32_t jump = self.jump_pc();
        const uint32_t insn = self.word_at(jump).value_or(0);
        const uint32_t funct = insn & 0x3f;
        uint32_t target = self.last_pc_;
        if ((insn >> 26) == 0 && (funct == 8 || funct == 9)) { // jr, jalr
            target = self.reg(UC_MIPS_REG_0 + static_cast<int>((insn >> 21) & 31));
        }
        self.fault(SIGBUS, "address error: misaligned instruction fetch at " + hex(target), jump);
        return;
    }
    case kExcReserved:
        self.fault_insn(SIGILL, "illegal instruction");
        return;
    case kExcCopUnusable:
        self.fault_insn(SIGILL, "coprocessor instruction");
        return;
    case kExcBreak:
        self.fault_insn(SIGTRAP, "breakpoint");
        return;
    case kExcTrap:
        self.fault_insn(SIGTRAP, "trap");
        return;
    case kExcOverflow:
        self.fault_insn(SIGFPE, "arithmetic overflow in");
        return;
    default:
        self.fault(SIGILL, "processor exception " + std::to_string(intno));
        return;
    }
}

// A store into executable memory that the program may write; the hook covers that only.
void Process::on_code_write(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t value,
                            void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    if (size > 0 && size <= 8) {
        self.code_written(static_cast<uint32_t>(addr), static_cast<uint32_t>(size),
                          static_cast<uint64_t>(value));
    }
}

// A load from executable memory while stand-ins exist. The load reads the stand-in (memory
// cannot be written while the emulator accesses it), so the register it loads is given the
// value of the program's word before the next instruction runs (see step_slow).
void Process::on_stand_in_read(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t,
                               void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t a = static_cast<uint32_t>(addr);
    const auto it = self.stand_ins_.lower_bound(a & ~3u);
    if (it == self.stand_ins_.end() || uint64_t{it->first} >= addr + static_cast<uint64_t>(size)) {
        return;
    }
    const uint32_t word = self.word_at(self.last_pc_).value_or(0);
    const uint32_t rt = (word >> 16) & 31;
    const std::optional<uint32_t> mem = self.word_at(a & ~3u);
    if (rt == 0 || !mem) {
        return;
    }
    const uint32_t old = self.reg(UC_MIPS_REG_0 + static_cast<int>(rt));
    const uint32_t k = a & 3;
    uint32_t value = 0;
    switch (word >> 26) {
    case 0x20: // lb
        value = static_cast<uint32_t>(static_cast<int8_t>(*mem >> (8 * (3 - k))));
        break;
    case 0x24: // lbu
        value = (*mem >> (8 * (3 - k))) & 0xff;
        break;
    case 0x21: // lh
        value = static_cast<uint32_t>(static_cast<int16_t>(*mem >> (8 * (2 - k))));
        break;
    case 0x25: // lhu
        value = (*mem >> (8 * (2 - k))) & 0xffff;
        break;
    case 0x22: // lwl: the bytes from addr on fill the register from its top
        value = k == 0 ? *mem : (*mem << (8 * k)) | (old & ((1u << (8 * k)) - 1));
        break;
    case 0x26: // lwr: the bytes up to addr fill the register from its bottom
        value = k == 3 ? *mem : (*mem >> (8 * (3 - k))) | (old & ~(0xffffffffu >> (8 * (3 - k))));
        break;
    default: // lw
        value = *mem;
        break;
    }
    self.load_fix_ = LoadFix{true, rt, value};
    self.cur_size_ = 0; // the next instruction takes the slow path, which sets the register
}

bool Process::on_bad_mem(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t,
                         void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t a = static_cast<uint32_t>(addr);
    const bool misaligned = size > 1 && a % static_cast<uint32_t>(size) != 0;
    if (a >= kKernelBase) {
        // The kernel's half, reached on its own or through an access that runs past it.
        const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
        const bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        self.fault_at(a,
                      fetch   ? "instruction fetch"
                      : store ? "store"
                              : "load",
                      misaligned, fetch ? self.jump_pc() : self.last_pc_);
        return false;
    }
    switch (type) {
    case UC_MEM_READ_PROT:
    case UC_MEM_WRITE_PROT:
        self.fault_protected(type == UC_MEM_WRITE_PROT, a);
        break;
    case UC_MEM_FETCH_PROT:
        self.fault(SIGSEGV,
                   "segmentation fault: instruction fetch from non-executable address " + hex(a),
                   self.jump_pc());
        break;
    case UC_MEM_WRITE_UNMAPPED:
        self.fault_at(a, "store", misaligned);
        break;
    case UC_MEM_FETCH_UNMAPPED:
        self.fault_at(a, "instruction fetch", a % 4 != 0, self.jump_pc());
        break;
    default:
        self.fault_at(a, "load", misaligned);
        break;
    }
    return false;
}

} // namespace

std::optional<uint32_t> machine_argsize(const std::vector<std::string> &argv,
                                        const std::vector<std::string> &envp) {
    if (argv.size() > kMaxArgs || envp.size() > kMaxArgs) {
        return std::nullopt;
    }
    uint64_t total = 4 * (1 + argv.size() + 1 + envp.size() + 1) + 8;
    for (const auto *vec : {&argv, &envp}) {
        for (const std::string &s : *vec) {
            total += s.size() + 1;
        }
    }
    if (total > kArgMax) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(total);
}

Outcome machine_run(const Image &image, const std::vector<std::string> &argv,
                    const std::vector<std::string> &envp, const Options &options) {
    Process process(image, options);
    return process.run(argv, envp);
}

} // namespace targetrun
