// Stands in for the target machine: one process of the target kernel, run on the Unicorn
// CPU emulator. The process's memory, its system calls and its faults are served here.
#include "machine.h"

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

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

uint32_t be_word(const uint8_t *b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// Executable memory, with what is known of each word in it: the instruction check runs
// once per word until a store changes it.
struct CodeRegion {
    uint32_t base = 0;
    uint32_t end = 0;           // exclusive
    std::vector<uint8_t> known; // per word: 1 once checked as a MIPS-I instruction
};

struct SyscallResult {
    uint32_t value = 0;
    uint32_t error = 0; // a target error number, 0 for success
};

class Process {
  public:
    Process(const Image &image, const Options &options) : image_(image), options_(options) {}
    ~Process() {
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
    std::optional<Outcome> end_;
    std::vector<CodeRegion> code_;
    // The region of the last instruction checked: its base, its size and its marks.
    uint32_t cur_base_ = 0;
    uint32_t cur_size_ = 0;
    uint8_t *cur_known_ = nullptr;
    uint64_t executed_ = 0;   // instructions begun by this image
    uint64_t next_check_ = 0; // when executed_ reaches this, look at the limits

    std::string setup(const std::vector<std::string> &argv, const std::vector<std::string> &envp);
    bool map_pages();

    uint32_t reg(int r) const {
        uint32_t v = 0;
        uc_reg_read(uc_, r, &v);
        return v;
    }
    void set_reg(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }

    bool accessible(uint32_t addr, uint32_t len, uint32_t prot) const;
    std::optional<std::string> read_string(uint32_t addr, uint32_t max, uint32_t &error) const;

    // Ends the process with a fault; `what` names it, and the instruction's address is
    // added unless `what` already is about the instruction itself.
    void fault(int signal, std::string what, bool add_pc = true);
    void fault_insn(int signal, const char *what);
    void fault_at(uint32_t addr, const char *access, bool is_misaligned);
    void limit_reached(std::string what);

    bool check_insn(uint32_t addr);
    void check_limits();
    void code_written(uint32_t addr, uint32_t size);

    void syscall();
    SyscallResult sys_write(uint32_t fd, uint32_t buf, uint32_t count, std::string &note);
    SyscallResult sys_execv(uint32_t path, uint32_t argv);
    void trace(uint32_t number, const SyscallResult &result, const std::string &note);
    void trace_line(const std::string &line);

    static void on_code(uc_engine *uc, uint64_t addr, uint32_t size, void *self);
    static void on_code_limited(uc_engine *uc, uint64_t addr, uint32_t size, void *self);
    __attribute__((noinline)) void step_slow(uint32_t addr);
    static void on_intr(uc_engine *uc, uint32_t intno, void *self);
    static void on_mem(uc_engine *uc, uc_mem_type type, uint64_t addr, int size, int64_t value,
                       void *self);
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
        if (code_.empty() || code_.back().end != base) {
            code_.push_back(CodeRegion{base, base, {}});
        }
        code_.back().end = base + kPageSize;
    }
    for (CodeRegion &r : code_) {
        r.known.assign((r.end - r.base) / 4, 0);
    }
    for (const Segment &seg : image_.segments) {
        if (seg.filesz != 0 && uc_mem_write(uc_, seg.vaddr, image_.file.data() + seg.offset,
                                            seg.filesz) != UC_ERR_OK) {
            return false;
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

    uc_hook hook;
    const bool limited =
        options_.insn_limit || options_.deadline != std::chrono::steady_clock::time_point{};
    const bool hooked = uc_hook_add(uc_, &hook, UC_HOOK_CODE,
                                    reinterpret_cast<void *>(limited ? on_code_limited : on_code),
                                    this, 1, 0) == UC_ERR_OK &&
                        uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr),
                                    this, 1, 0) == UC_ERR_OK &&
                        uc_hook_add(uc_, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                                    reinterpret_cast<void *>(on_mem), this, 1, 0) == UC_ERR_OK &&
                        uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID,
                                    reinterpret_cast<void *>(on_bad_mem), this, 1, 0) == UC_ERR_OK;
    if (!hooked) {
        return "cannot install the emulator's hooks";
    }
    return {};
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
    const uc_err err = uc_emu_start(uc_, image_.entry, kNoUntil, 0, 0);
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
    if (end_) {
        return; // the first fault ends the process; the rest of its block is noise
    }
    Outcome out;
    out.kind = Outcome::Faulted;
    out.signal = signal;
    out.message = add_pc ? std::move(what) + " (pc " + hex(last_pc_) + ")" : std::move(what);
    end_ = std::move(out);
    uc_emu_stop(uc_);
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

// Judges the word at addr, not yet known as a MIPS-I instruction, before it executes;
// false (and the process ended) if a MIPS-I processor in user mode would not run it.
bool Process::check_insn(uint32_t addr) {
    uint8_t *known = nullptr;
    for (CodeRegion &r : code_) {
        if (addr >= r.base && addr < r.end) {
            cur_base_ = r.base;
            cur_size_ = r.end - r.base;
            cur_known_ = r.known.data();
            known = &r.known[(addr - r.base) / 4];
            break;
        }
    }
    uint8_t b[4];
    if (uc_mem_read(uc_, addr, b, 4) != UC_ERR_OK) {
        return true; // the fetch itself faults, and the emulator reports that
    }
    const uint32_t word = be_word(b);
    const InsnInfo info = isa_classify(word);
    if (info.cls != InsnClass::MipsI) {
        fault(SIGILL,
              "illegal instruction " + hex(word) + " at " + hex(addr) + ": " + isa_refusal(info),
              false);
        return false;
    }
    if (known != nullptr) {
        *known = 1;
    }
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

// A store into executable memory: the words it changed are checked again when they run.
void Process::code_written(uint32_t addr, uint32_t size) {
    for (CodeRegion &r : code_) {
        if (addr < r.end && uint64_t{addr} + size > r.base) {
            const uint32_t first = std::max(addr, r.base);
            const uint32_t last = std::min<uint64_t>(uint64_t{addr} + size, r.end) - 1;
            for (uint32_t w = (first - r.base) / 4; w <= (last - r.base) / 4; ++w) {
                r.known[w] = 0;
            }
        }
    }
}

void Process::fault_insn(int signal, const char *what) {
    uint8_t b[4];
    std::string word;
    if (uc_mem_read(uc_, last_pc_, b, 4) == UC_ERR_OK) {
        // Appended, not "literal" + string: GCC 12 reports a false overlap for that.
        word.assign(1, ' ').append(hex(be_word(b)));
    }
    fault(signal, what + word + " at " + hex(last_pc_), false);
}

void Process::fault_at(uint32_t addr, const char *access, bool is_misaligned) {
    if (addr >= kKernelBase) {
        fault(SIGBUS, std::string("address error: ") + (is_misaligned ? "misaligned " : "") +
                          access + " at " + hex(addr) + " in the kernel's address space");
    } else if (is_misaligned) {
        fault(SIGBUS, std::string("address error: misaligned ") + access + " at " + hex(addr));
    } else {
        fault(SIGSEGV,
              std::string("segmentation fault: ") + access + " at unmapped address " + hex(addr));
    }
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
        if (!accessible(addr, n, UC_PROT_READ) || uc_mem_read(uc_, addr, chunk, n) != UC_ERR_OK) {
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
    if (count != 0 && uc_mem_read(uc_, buf, data.data(), count) != UC_ERR_OK) {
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
        if (slot % 4 != 0 || !accessible(slot, 4, UC_PROT_READ) ||
            uc_mem_read(uc_, slot, word, 4) != UC_ERR_OK) {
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
// the last one, stays short: the emulator calls this at every step.
void Process::on_code(uc_engine *, uint64_t addr64, uint32_t, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t addr = static_cast<uint32_t>(addr64);
    const uint32_t off = addr - self.cur_base_;
    if (off < self.cur_size_ && self.cur_known_[off / 4] != 0) {
        self.last_pc_ = addr;
        return;
    }
    self.step_slow(addr);
}

// The same when the run has a limit, which every instruction counts towards.
void Process::on_code_limited(uc_engine *uc, uint64_t addr64, uint32_t size, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    if (++self.executed_ > self.next_check_) {
        self.last_pc_ = static_cast<uint32_t>(addr64);
        self.check_limits();
        if (self.end_) {
            return;
        }
    }
    on_code(uc, addr64, size, self_ptr);
}

void Process::step_slow(uint32_t addr) {
    // The emulated processor runs in kernel mode, where the kernel's half of the address
    // space aliases user memory: a user-mode fetch there is an address error.
    if (addr >= kKernelBase) {
        fault_at(addr, "instruction fetch", addr % 4 != 0);
        return;
    }
    last_pc_ = addr;
    if (addr % 4 == 0) { // a misaligned fetch is the emulator's to report
        check_insn(addr);
    }
}

void Process::on_intr(uc_engine *, uint32_t intno, void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    if (self.end_) {
        return;
    }
    switch (intno) {
    case kExcSyscall:
        self.syscall();
        return;
    case kExcAddrLoad:
    case kExcAddrStore: {
        // Data accesses are caught before they happen (on_mem), so this is an instruction
        // fetch from a misaligned address: the target of the jump just executed.
        uint32_t target = self.last_pc_;
        for (const uint32_t at : {self.last_pc_ - 4, self.last_pc_}) {
            uint8_t b[4];
            if (uc_mem_read(self.uc_, at, b, 4) != UC_ERR_OK) {
                continue;
            }
            const uint32_t insn =
                uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
            const uint32_t funct = insn & 0x3f;
            if ((insn >> 26) == 0 && (funct == 8 || funct == 9)) { // jr, jalr
                target = self.reg(UC_MIPS_REG_0 + static_cast<int>((insn >> 21) & 31));
                break;
            }
        }
        self.fault(SIGBUS, "address error: misaligned instruction fetch at " + hex(target));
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

void Process::on_mem(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t,
                     void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t a = static_cast<uint32_t>(addr);
    const bool misaligned = size > 1 && a % static_cast<uint32_t>(size) != 0;
    if (a >= kKernelBase || misaligned) {
        self.fault_at(a, type == UC_MEM_WRITE ? "store" : "load", misaligned);
    } else if (type == UC_MEM_WRITE) {
        self.code_written(a, static_cast<uint32_t>(size));
    }
}

bool Process::on_bad_mem(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t,
                         void *self_ptr) {
    Process &self = *static_cast<Process *>(self_ptr);
    const uint32_t a = static_cast<uint32_t>(addr);
    const bool misaligned = size > 1 && a % static_cast<uint32_t>(size) != 0;
    switch (type) {
    case UC_MEM_READ_PROT:
        self.fault(SIGSEGV, "segmentation fault: load from protected address " + hex(a));
        break;
    case UC_MEM_WRITE_PROT:
        self.fault(SIGSEGV, "segmentation fault: store to read-only address " + hex(a));
        break;
    case UC_MEM_FETCH_PROT:
        self.fault(SIGSEGV,
                   "segmentation fault: instruction fetch from non-executable address " + hex(a));
        break;
    case UC_MEM_WRITE_UNMAPPED:
        self.fault_at(a, "store", misaligned);
        break;
    case UC_MEM_FETCH_UNMAPPED:
        self.fault_at(a, "instruction fetch", a % 4 != 0);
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
