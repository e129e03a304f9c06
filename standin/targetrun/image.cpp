// Stands in for the target machine: loading of target executables (ELF32, big-endian, MIPS-I).
#include "image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace targetrun {
namespace {

constexpr size_t kEhdrSize = 52;
constexpr size_t kPhdrSize = 32;
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachineMips = 8;
constexpr uint32_t kFlagsArch = 0xf0000000u;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kPtDynamic = 2;
constexpr uint32_t kPtInterp = 3;
constexpr uint32_t kPfX = 1;
constexpr uint32_t kPfW = 2;
constexpr uint32_t kPfR = 4;

// The caller must have checked that off + 1 lies inside b. Bytes 0x12, 0x34 give 0x1234.
uint16_t be16(const std::vector<uint8_t> &b, size_t off) {
    return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

// Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more would not fit
// after moving up 24 bits.
uint32_t be32(const std::vector<uint8_t> &b, size_t off) {
    return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
           static_cast<uint32_t>(b[off + 2]) << 8 | static_cast<uint32_t>(b[off + 3]);
}

std::string hex(uint64_t v) {
    char buf[24];
    // Eight digits is a minimum, not a limit: a segment end of 0x100000000 prints all nine.
    std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(v));
    return buf;
}

// The zero errno says that the contents were at fault, not the reading; execv in machine.cpp turns
// it into TE_NOEXEC.
ImageError bad(std::string message) {
    return ImageError{0, std::move(message)};
}

} // namespace

std::variant<Image, ImageError> image_parse(std::string path, std::vector<uint8_t> bytes) {
    const uint64_t size = bytes.size();
    if (size < 4 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
        return bad("not an ELF file");
    }
    // The fixed-offset reads below end at byte 46, so this one check covers them all.
    if (size < kEhdrSize) {
        return bad("header cut short: " + std::to_string(size) + " bytes, the ELF header needs " +
                   std::to_string(kEhdrSize));
    }
    if (bytes[4] != 1) {
        return bad(bytes[4] == 2 ? "64-bit ELF file, the target is 32-bit"
                                 : "unknown ELF class " + std::to_string(bytes[4]));
    }
    if (bytes[5] != 2) {
        return bad(bytes[5] == 1 ? "little-endian ELF file, the target is big-endian"
                                 : "unknown ELF data encoding " + std::to_string(bytes[5]));
    }
    if (bytes[6] != 1 || be32(bytes, 20) != 1) {
        return bad("unknown ELF version");
    }
    const uint16_t type = be16(bytes, 16);
    const uint16_t machine = be16(bytes, 18);
    const uint32_t entry = be32(bytes, 24);
    const uint32_t phoff = be32(bytes, 28);
    const uint32_t flags = be32(bytes, 36);
    const uint16_t phentsize = be16(bytes, 42);
    const uint16_t phnum = be16(bytes, 44);
    if (type != kTypeExec) {
        return bad("not a statically linked executable (ELF type " + std::to_string(type) + ")");
    }
    if (machine != kMachineMips) {
        return bad("wrong machine " + std::to_string(machine) + ", the target is MIPS (8)");
    }
    // The top four bits must be 0 for MIPS-I. Flags 0x50001007 are refused with architecture field
    // 5.
    if ((flags & kFlagsArch) != 0) {
        return bad("not MIPS-I code (architecture field " + std::to_string(flags >> 28) +
                   " in ELF flags " + hex(flags) + ")");
    }
    if (phnum == 0) {
        return bad("no program headers");
    }
    if (phentsize != kPhdrSize) {
        return bad("program header size " + std::to_string(phentsize) + ", expected " +
                   std::to_string(kPhdrSize));
    }
    // Summed in 64 bits: phoff 0xffffffe0 with one header ends at 0x100000000, which 32 bits would
    // wrap to 0 and let through. The loop below relies on this check for its reads.
    const uint64_t phend = uint64_t{phoff} + uint64_t{phnum} * kPhdrSize;
    if (phend > size) {
        return bad("header cut short: program headers end at byte " + std::to_string(phend) +
                   " of a " + std::to_string(size) + "-byte file");
    }

    Image image;
    image.path = std::move(path);
    image.entry = entry;
    uint64_t total = 0;
    unsigned loads = 0;
    for (unsigned i = 0; i < phnum; ++i) {
        const size_t ph = phoff + size_t{i} * kPhdrSize;
        const uint32_t ptype = be32(bytes, ph);
        if (ptype == kPtDynamic || ptype == kPtInterp) {
            return bad("needs run-time linking (program header " + std::to_string(i) + ")");
        }
        if (ptype != kPtLoad) {
            continue;
        }
        // Counted before the empty ones are skipped, so a segment of zero memory size uses up the
        // allowance too.
        if (++loads > kMaxSegments) {
            return bad("more than " + std::to_string(kMaxSegments) + " loadable segments");
        }
        Segment seg;
        seg.offset = be32(bytes, ph + 4);
        seg.vaddr = be32(bytes, ph + 8);
        seg.filesz = be32(bytes, ph + 16);
        seg.memsz = be32(bytes, ph + 20);
        const uint32_t pflags = be32(bytes, ph + 24);
        seg.read = (pflags & kPfR) != 0;
        seg.write = (pflags & kPfW) != 0;
        seg.exec = (pflags & kPfX) != 0;
        const std::string name = "segment " + std::to_string(i);
        // map_pages copies filesz bytes to vaddr but maps memsz bytes; this keeps the copy within
        // the range that is checked and mapped.
        if (seg.filesz > seg.memsz) {
            return bad(name + " holds more file bytes than memory");
        }
        const uint64_t file_end = uint64_t{seg.offset} + seg.filesz;
        if (file_end > size) {
            return bad(name + " lies outside the file (bytes " + std::to_string(seg.offset) +
                       " to " + std::to_string(file_end) + " of a " + std::to_string(size) +
                       "-byte file)");
        }
        // map_pages finds the last page from vaddr + memsz - 1, which for an empty segment would
        // fall before its start. Its file range has still been checked above.
        if (seg.memsz == 0) {
            continue;
        }
        // The end is exclusive and 64 bits wide, so a segment that runs past the top of the
        // address space is caught instead of wrapping to a low address.
        const uint64_t end = uint64_t{seg.vaddr} + seg.memsz;
        const std::string range = " (" + hex(seg.vaddr) + " to " + hex(end) + ")";
        // Tested before the stack, because a segment that reaches this far would fail the stack
        // test as well and get the less exact message. One that ends exactly at kStackBase
        // (0x7fef0000) passes both.
        if (end > kKernelBase) {
            return bad(name + range + " reaches into the kernel's address space");
        }
        if (end > kStackBase) {
            return bad(name + range + " lies over the stack (" + hex(kStackBase) + " to " +
                       hex(kStackTop) + ")");
        }
        for (const Segment &other : image.segments) {
            // Both ranges are half-open, so touching is no overlap: after 0x400000 to 0x401000, a
            // segment at 0x401000 is accepted. Two segments may still share a page, whose
            // protections map_pages then merges.
            if (seg.vaddr < uint64_t{other.vaddr} + other.memsz && other.vaddr < end) {
                return bad(name + range + " overlaps another segment");
            }
        }
        // The sum is tested after each addition, and exactly 256 MiB is still allowed.
        total += seg.memsz;
        if (total > kMaxImageMemory) {
            return bad("segments need more than " + std::to_string(kMaxImageMemory >> 20) +
                       " MiB of memory");
        }
        image.segments.push_back(seg);
    }
    if (image.segments.empty()) {
        return bad("no loadable segment");
    }
    bool entry_ok = false;
    for (const Segment &seg : image.segments) {
        // The first comparison keeps the unsigned subtraction from wrapping. For a segment at
        // 0x400000 of 0x1000 bytes, entry 0x400fff passes and 0x401000 does not.
        if (seg.exec && entry >= seg.vaddr && entry - seg.vaddr < seg.memsz) {
            entry_ok = true;
        }
    }
    if (!entry_ok) {
        return bad("entry point " + hex(entry) + " lies outside every executable segment");
    }
    // Moved last, since the checks above read from it. The segments hold offsets into this buffer,
    // not copies.
    image.file = std::move(bytes);
    return image;
}

std::variant<Image, ImageError> image_load(const std::string &path) {
    // Uses the system's text for the error number unless the caller gives a clearer one.
    const auto failed = [](int e, std::string message = {}) {
        return ImageError{e, message.empty() ? std::strerror(e) : std::move(message)};
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return failed(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return failed(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(EACCES, "not a regular file");
    }
    // The kernel's own test: an execute bit for the caller (any one for the superuser), on
    // a file system that allows execution.
    if (::access(path.c_str(), X_OK) != 0) {
        return failed(errno);
    }
    // Non-blocking, in case the file was replaced by a FIFO since the look above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return failed(errno);
    }
    // Closes the descriptor on every return from here on, the error returns included.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    // The path may name another file by now, so type and size are taken again from the open
    // descriptor, the one that is read.
    if (::fstat(fd, &st) != 0) {
        return failed(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(EACCES, "not a regular file");
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
        return bad("larger than " + std::to_string(kMaxFileSize >> 20) + " MiB");
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // A read may deliver less than was asked for, so each pass goes on where the last one ended;
    // an interrupted read is tried again.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Kept before the message is built, since calls made on the way may change errno.
            const int e = errno;
            return ImageError{e, std::strerror(e)};
        }
        if (n == 0) {
            break; // the file shrank while being read: check what is there
        }
        done += static_cast<size_t>(n);
    }
    // Drops the zero bytes that were never filled, so that image_parse checks its bounds against
    // what was really read.
    bytes.resize(done);
    return image_parse(path, std::move(bytes));
}

} // namespace targetrun
