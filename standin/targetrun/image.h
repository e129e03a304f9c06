// Stands in for the target machine: loading of target executables (ELF32, big-endian, MIPS-I).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace targetrun {

// The target's user address space: everything below the kernel's half.
inline constexpr uint32_t kKernelBase = 0x80000000u;
inline constexpr uint32_t kPageSize = 4096;
// The stack occupies the top of user space but for one unmapped guard region, so that
// running off its top faults instead of reaching the kernel's half.
inline constexpr uint32_t kStackTop = 0x7fff0000u;
inline constexpr uint32_t kStackSize = 1u << 20;
inline constexpr uint32_t kStackBase = kStackTop - kStackSize;
// Most memory that the segments of one executable may ask for.
inline constexpr uint64_t kMaxImageMemory = 256u << 20;
// Largest executable file that is read at all.
inline constexpr uint64_t kMaxFileSize = 64u << 20;
// Most loadable segments of one executable: a statically linked program has a handful.
inline constexpr unsigned kMaxSegments = 16;

struct Segment {
    uint32_t vaddr = 0;
    uint32_t memsz = 0;
    uint32_t offset = 0;
    uint32_t filesz = 0;
    bool read = false;
    bool write = false;
    bool exec = false;
};

struct Image {
    std::string path;
    uint32_t entry = 0;
    std::vector<Segment> segments; // loadable segments with a non-zero memory size
    std::vector<uint8_t> file;
};

// Why an executable cannot run. `host_errno` is set when the file could not be read
// (it is 0 for a file that is not a valid target executable).
struct ImageError {
    int host_errno = 0;
    std::string message;
};

// Checks that `bytes` is a statically linked ELF32 big-endian MIPS-I executable whose
// segments lie inside the file and inside user memory below the stack, and whose entry
// point lies in an executable segment.
std::variant<Image, ImageError> image_parse(std::string path, std::vector<uint8_t> bytes);

// Reads and checks the executable at `path` (relative paths are taken from the working
// directory). As the kernel would, it refuses a file that is not a regular file (without
// opening it, so that a FIFO or a device cannot block or act) or that the caller may not
// execute, with the error number the kernel gives.
std::variant<Image, ImageError> image_load(const std::string &path);

} // namespace targetrun
