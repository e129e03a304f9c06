// Disk-image access over a regular file or a block device.
//
// Reads come from a few 2 MiB windows of the image mapped into memory, because the checker
// reads most inodes several times over its phases and a system call (or a copy of whole
// chunks) per 512-byte block would cost more than the check itself; mapping only a few
// windows at a time keeps the memory used small. Where the image cannot be mapped, a small
// direct-mapped cache of 32 KiB chunks read with pread serves instead. Writes go straight to
// the image, each one checked, so that an interrupted run leaves exactly the blocks written
// so far; a shared mapping sees them at once.
//
// Built twice: as the product library, and with HOSTSUPPORT_FAULTS as a test-only variant
// that traces transfers and injects failures and crashes on request (see the fault section).
#include "hostsupport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint32_t BLOCKSIZE = 512;
constexpr uint32_t CHUNK_BLOCKS = 64;
constexpr uint64_t CHUNK_BYTES = uint64_t{CHUNK_BLOCKS} * BLOCKSIZE;
constexpr uint64_t MAX_CACHE_SLOTS = 512; // 16 MiB at most
constexpr uint64_t NO_CHUNK = ~uint64_t{0};

int diskfd = -1;
std::string diskpath;
uint64_t diskbytes;   // whole blocks only; trailing bytes are not part of the image
uint32_t diskcount;   // blocks addressable with a 32-bit block number
unsigned char *cache; // nslots chunks of CHUNK_BYTES
uint64_t *cachetag;   // chunk number held by each slot, or NO_CHUNK
uint64_t nslots;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    verrx(HOSTSUPPORT_FATAL, fmt, ap);
}

void requireopen(const char *op) {
    if (diskfd < 0) {
        fatal("%s: no disk image is open", op);
    }
}

void requireblock(uint32_t block, const char *op) {
    if (block >= diskcount) {
        fatal("%s: block %u: %s past the end of the image (%u blocks)", diskpath.c_str(), block, op,
              diskcount);
    }
}

// Reads len bytes at off; returns the number read before end of file, or -1 with errno.
ssize_t readfull(void *buf, size_t len, uint64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pread(diskfd, static_cast<char *>(buf) + done, len - done,
                          static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void readblock_direct(void *buf, uint32_t block) {
    ssize_t n = readfull(buf, BLOCKSIZE, uint64_t{block} * BLOCKSIZE);
    if (n < 0) {
        fatal("%s: block %u: read failed: %s", diskpath.c_str(), block, strerror(errno));
    }
    if (n != BLOCKSIZE) {
        fatal("%s: block %u: short read (%zd of %u bytes)", diskpath.c_str(), block, n, BLOCKSIZE);
    }
}

constexpr uint64_t WINDOW_BYTES = uint64_t{2} << 20;
constexpr int NWINDOWS = 8;
struct Window {
    uint64_t index = NO_CHUNK; // window number within the image
    unsigned char *map = nullptr;
    size_t len = 0;
    uint64_t lastuse = 0;
};
Window windows[NWINDOWS];
bool usemapping;
uint64_t usecounter;

// A failed read of a mapped page arrives as SIGBUS: it names the block being read and ends
// the program like any other failed read.
constexpr uint64_t NOT_READING = ~uint64_t{0};
volatile uint64_t readingblock = NOT_READING;
char busmessage[4096];
size_t busprefix;

void appendtext(char *buf, size_t &len, size_t cap, const char *text) {
    while (*text != '\0' && len + 1 < cap) {
        buf[len++] = *text++;
    }
}

void onbus(int sig) {
    if (readingblock == NOT_READING) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    char msg[sizeof busmessage + 64];
    size_t len = 0;
    memcpy(msg, busmessage, busprefix);
    len = busprefix;
    char digits[16];
    int n = 0;
    auto block = static_cast<uint32_t>(readingblock);
    do {
        digits[n++] = static_cast<char>('0' + block % 10);
        block /= 10;
    } while (block != 0);
    while (n > 0) {
        msg[len++] = digits[--n];
    }
    appendtext(msg, len, sizeof msg, ": read failed: Input/output error\n");
    ssize_t ignored = write(2, msg, len);
    (void)ignored;
    _exit(HOSTSUPPORT_FATAL);
}

void setupmapping(const char *path) {
    usemapping = true;
    busprefix = 0;
    appendtext(busmessage, busprefix, sizeof busmessage, program_invocation_short_name);
    appendtext(busmessage, busprefix, sizeof busmessage, ": ");
    appendtext(busmessage, busprefix, sizeof busmessage, path);
    appendtext(busmessage, busprefix, sizeof busmessage, ": block ");
    struct sigaction sa {};
    sa.sa_handler = onbus;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
}

// The mapped window holding byte off, or nullptr when the image cannot be mapped.
const unsigned char *mappedwindow(uint64_t off) {
    uint64_t index = off / WINDOW_BYTES;
    Window *victim = &windows[0];
    for (Window &w : windows) {
        if (w.index == index) {
            w.lastuse = ++usecounter;
            return w.map;
        }
        if (w.lastuse < victim->lastuse) {
            victim = &w;
        }
    }
    if (victim->map != nullptr) {
        munmap(victim->map, victim->len);
        victim->map = nullptr;
        victim->index = NO_CHUNK;
    }
    uint64_t start = index * WINDOW_BYTES;
    size_t len =
        static_cast<size_t>(diskbytes - start < WINDOW_BYTES ? diskbytes - start : WINDOW_BYTES);
    void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, diskfd, static_cast<off_t>(start));
    if (map == MAP_FAILED) {
        usemapping = false;
        return nullptr;
    }
    victim->map = static_cast<unsigned char *>(map);
    victim->len = len;
    victim->index = index;
    victim->lastuse = ++usecounter;
    return victim->map;
}

// The pread cache, for images that cannot be mapped.
void setupcache() {
    uint64_t chunks = (uint64_t{diskcount} + CHUNK_BLOCKS - 1) / CHUNK_BLOCKS;
    nslots = chunks < MAX_CACHE_SLOTS ? chunks : MAX_CACHE_SLOTS;
    cache = static_cast<unsigned char *>(malloc(nslots * CHUNK_BYTES));
    cachetag = static_cast<uint64_t *>(malloc(nslots * sizeof(uint64_t)));
    if (cache == nullptr || cachetag == nullptr) {
        fatal("%s: out of memory for the block cache", diskpath.c_str());
    }
    for (uint64_t i = 0; i < nslots; i++) {
        cachetag[i] = NO_CHUNK;
    }
}

void unmapall() {
    for (Window &w : windows) {
        if (w.map != nullptr) {
            munmap(w.map, w.len);
        }
        w = Window{};
    }
}

#ifdef HOSTSUPPORT_FAULTS
// Test-only: OCHRE_DISK_TRACE=<file> logs "R <block>" / "W <block>" per transfer;
// OCHRE_DISK_FAIL=read:<k> or write:<k> makes the k-th read or write fail with EIO;
// OCHRE_DISK_CRASH=<k> kills the process right after the k-th write reached the image.
FILE *tracefile;
uint64_t nreads, nwrites;
uint64_t failread, failwrite, crashwrite;

uint64_t envcount(const char *text) {
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text || *end != '\0' || v == 0) {
        errx(HOSTSUPPORT_FATAL, "bad fault count '%s'", text);
    }
    return v;
}

void faults_setup() {
    if (const char *t = getenv("OCHRE_DISK_TRACE")) {
        tracefile = fopen(t, "a");
        if (tracefile == nullptr) {
            err(HOSTSUPPORT_FATAL, "%s", t);
        }
        setvbuf(tracefile, nullptr, _IOLBF, 0);
    }
    if (const char *f = getenv("OCHRE_DISK_FAIL")) {
        if (strncmp(f, "read:", 5) == 0) {
            failread = envcount(f + 5);
        } else if (strncmp(f, "write:", 6) == 0) {
            failwrite = envcount(f + 6);
        } else {
            errx(HOSTSUPPORT_FATAL, "bad OCHRE_DISK_FAIL '%s'", f);
        }
    }
    if (const char *c = getenv("OCHRE_DISK_CRASH")) {
        crashwrite = envcount(c);
    }
}

void fault_beforeread(uint32_t block) {
    ++nreads;
    if (tracefile != nullptr) {
        fprintf(tracefile, "R %u\n", block);
    }
    if (nreads == failread) {
        fatal("%s: block %u: read failed: %s", diskpath.c_str(), block, strerror(EIO));
    }
}

void fault_beforewrite(uint32_t block) {
    ++nwrites;
    if (tracefile != nullptr) {
        fprintf(tracefile, "W %u\n", block);
    }
    if (nwrites == failwrite) {
        fatal("%s: block %u: write failed: %s", diskpath.c_str(), block, strerror(EIO));
    }
}

void fault_afterwrite() {
    if (nwrites == crashwrite) {
        kill(getpid(), SIGKILL);
    }
}
#else
void faults_setup() {}
void fault_beforeread(uint32_t) {}
void fault_beforewrite(uint32_t) {}
void fault_afterwrite() {}
#endif

} // namespace

void hostcompat_init(int, char **) {
    // Nothing to prepare on this host: diagnostics already carry the program's name.
}

void opendisk(const char *path) {
    if (diskfd >= 0) {
        fatal("%s: a disk image is already open", path);
    }
    diskpath = path;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fatal("%s: cannot open image: %s", path, strerror(errno));
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fatal("%s: cannot examine image: %s", path, strerror(errno));
    }
    uint64_t bytes = 0;
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
            fatal("%s: cannot get the size of the device: %s", path, strerror(errno));
        }
    } else {
        fatal("%s: not a regular file or block device", path);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK) {
            fatal("%s: image is in use by another program", path);
        }
        fatal("%s: cannot lock image: %s", path, strerror(errno));
    }
    diskfd = fd;
    diskbytes = bytes / BLOCKSIZE * BLOCKSIZE;
    uint64_t blocks = diskbytes / BLOCKSIZE;
    diskcount = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);

    setupmapping(path);
    faults_setup();
}

uint32_t diskblocks() {
    requireopen("diskblocks");
    return diskcount;
}

void diskreadpart(void *buf, uint32_t block, uint32_t offset, uint32_t len) {
    requireopen("diskread");
    if (offset > BLOCKSIZE || len > BLOCKSIZE - offset) {
        fatal("%s: block %u: read of %u bytes at %u lies outside the block", diskpath.c_str(),
              block, len, offset);
    }
    fault_beforeread(block);
    requireblock(block, "read");
    uint64_t off = uint64_t{block} * BLOCKSIZE;
    if (usemapping) {
        if (const unsigned char *map = mappedwindow(off)) {
            readingblock = block;
            memcpy(buf, map + off % WINDOW_BYTES + offset, len);
            readingblock = NOT_READING;
            return;
        }
    }
    if (cache == nullptr) {
        setupcache();
    }
    uint64_t chunk = block / CHUNK_BLOCKS;
    uint64_t slot = chunk % nslots;
    unsigned char *data = cache + slot * CHUNK_BYTES;
    if (cachetag[slot] != chunk) {
        uint64_t choff = chunk * CHUNK_BYTES;
        uint64_t chlen = diskbytes - choff < CHUNK_BYTES ? diskbytes - choff : CHUNK_BYTES;
        cachetag[slot] = NO_CHUNK;
        ssize_t n = readfull(data, chlen, choff);
        if (n < 0 || static_cast<uint64_t>(n) != chlen) {
            // A bad or vanished sector elsewhere in the chunk must not fail this block:
            // fall back to reading the block alone, which reports its own failure.
            unsigned char whole[BLOCKSIZE];
            readblock_direct(whole, block);
            memcpy(buf, whole + offset, len);
            return;
        }
        cachetag[slot] = chunk;
    }
    memcpy(buf, data + uint64_t{block % CHUNK_BLOCKS} * BLOCKSIZE + offset, len);
}

void diskread(void *buf, uint32_t block) {
    diskreadpart(buf, block, 0, BLOCKSIZE);
}

void diskprefetch(uint32_t block) {
    if (!usemapping || block >= diskcount) {
        return;
    }
    uint64_t off = uint64_t{block} * BLOCKSIZE;
    uint64_t index = off / WINDOW_BYTES;
    for (const Window &w : windows) {
        if (w.index == index) {
            const unsigned char *p = w.map + off % WINDOW_BYTES;
            for (uint32_t line = 0; line < BLOCKSIZE; line += 64) {
                __builtin_prefetch(p + line);
            }
            return;
        }
    }
}

void diskwrite(const void *buf, uint32_t block) {
    requireopen("diskwrite");
    fault_beforewrite(block);
    requireblock(block, "write");
    uint64_t off = uint64_t{block} * BLOCKSIZE;
    size_t done = 0;
    while (done < BLOCKSIZE) {
        ssize_t n = pwrite(diskfd, static_cast<const char *>(buf) + done, BLOCKSIZE - done,
                           static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fatal("%s: block %u: write failed: %s", diskpath.c_str(), block, strerror(errno));
        }
        if (n == 0) {
            fatal("%s: block %u: short write (%zu of %u bytes)", diskpath.c_str(), block, done,
                  BLOCKSIZE);
        }
        done += static_cast<size_t>(n);
    }
    uint64_t chunk = block / CHUNK_BLOCKS;
    uint64_t slot = nslots == 0 ? 0 : chunk % nslots;
    if (cache != nullptr && cachetag[slot] == chunk) {
        memcpy(cache + slot * CHUNK_BYTES + uint64_t{block % CHUNK_BLOCKS} * BLOCKSIZE, buf,
               BLOCKSIZE);
    }
    fault_afterwrite();
}

void closedisk() {
    requireopen("closedisk");
    unmapall();
    if (fsync(diskfd) < 0) {
        fatal("%s: flush to stable storage failed: %s", diskpath.c_str(), strerror(errno));
    }
    if (close(diskfd) < 0) {
        fatal("%s: close failed: %s", diskpath.c_str(), strerror(errno));
    }
    diskfd = -1;
    free(cache);
    free(cachetag);
    cache = nullptr;
    cachetag = nullptr;
    nslots = 0;
}
