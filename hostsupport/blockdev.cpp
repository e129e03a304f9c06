// The file and block-device implementation of BlockDev, and the in-memory write overlay.
//
// Reads come from a few 2 MiB windows of the image mapped into memory, because the checker
// reads most inodes several times over its phases and a system call (or a copy of whole
// chunks) per 512-byte block would cost more than the check itself; mapping only a few
// windows at a time keeps the memory used small. Where the image cannot be mapped, a small
// direct-mapped cache of 32 KiB chunks read with pread serves instead. Writes go straight to
// the image, each one checked, so that an interrupted run leaves exactly the blocks written
// so far; a shared mapping sees them at once.
//
// A device is used by one thread at a time.
#include "blockdev.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <unordered_map>

namespace ochre {

namespace {

constexpr uint32_t BLOCKSIZE = BLOCKDEV_BLOCKSIZE;
constexpr uint32_t CHUNK_BLOCKS = 64;
constexpr uint64_t CHUNK_BYTES = uint64_t{CHUNK_BLOCKS} * BLOCKSIZE;
constexpr uint64_t MAX_CACHE_SLOTS = 512; // 16 MiB at most
constexpr uint64_t NO_CHUNK = ~uint64_t{0};
constexpr uint64_t WINDOW_BYTES = uint64_t{2} << 20;
constexpr int NWINDOWS = 8;

// The formats of devmessages.def, by name: the one place a message's text is written.
namespace msg {
#define OCHRE_DEVMESSAGE(name, format, meaning) constexpr char name[] = format;
#include "devmessages.def"
#undef OCHRE_DEVMESSAGE
} // namespace msg

__attribute__((format(printf, 2, 3))) Status failure(int error, const char *fmt, ...) {
    char text[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return {error, text};
}

Status closedstatus(const std::string &path) {
    return failure(EBADF, msg::DISK_NOT_OPEN, path.c_str());
}

bool partfits(uint32_t offset, uint32_t len) {
    return offset <= BLOCKSIZE && len <= BLOCKSIZE - offset;
}

Status partoutside(const std::string &path, uint32_t block, uint32_t offset, uint32_t len) {
    return failure(EINVAL, msg::DISK_PART_OUTSIDE, path.c_str(), block, len, offset);
}

Status pastend(const std::string &path, uint32_t block, const char *op, uint32_t count) {
    return failure(EINVAL, msg::DISK_PAST_END, path.c_str(), block, op, count);
}

// A failed read of a mapped page arrives as SIGBUS. The handler maps a page of zeros over
// the faulting one so that the copy in progress completes, and marks the read as failed;
// the device then drops the window and reports the block's read failure. A SIGBUS outside
// such a copy keeps its default effect.
struct MappedCopy {
    const unsigned char *lo = nullptr;
    const unsigned char *hi = nullptr;
    volatile sig_atomic_t faulted = 0;
};
thread_local MappedCopy copying __attribute__((tls_model("initial-exec")));
uintptr_t pagesize;

void onbus(int sig, siginfo_t *info, void *) {
    auto *addr = static_cast<const unsigned char *>(info->si_addr);
    if (copying.lo == nullptr || addr < copying.lo || addr >= copying.hi) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    void *start = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(addr) & ~(pagesize - 1));
    if (mmap(start, pagesize, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    copying.faulted = 1;
}

void installbushandler() {
    static bool installed = false;
    if (installed) {
        return;
    }
    pagesize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction sa {};
    sa.sa_sigaction = onbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, nullptr);
    installed = true;
}

// Copies len bytes from a mapping; false when a page of it could not be read.
bool copymapped(void *buf, const unsigned char *src, uint32_t len) {
    copying.faulted = 0;
    copying.lo = src;
    copying.hi = src + len;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(buf, src, len);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copying.lo = nullptr;
    return copying.faulted == 0;
}

// Reads one line of a small system file; empty when it cannot be read.
std::string readline(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char text[4097];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return {};
    }
    std::string line(text, static_cast<size_t>(n));
    auto end = line.find('\n');
    return end == std::string::npos ? line : line.substr(0, end);
}

// The mount point of the file system on device rdev, or empty when none is mounted from it.
std::string mountpointof(dev_t rdev) {
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) {
        return {};
    }
    char line[8192];
    std::string found;
    while (found.empty() && fgets(line, sizeof line, f) != nullptr) {
        unsigned id, parent, major = 0, minor = 0;
        char root[4096], point[4096];
        if (sscanf(line, "%u %u %u:%u %4095s %4095s", &id, &parent, &major, &minor, root, point) ==
                6 &&
            makedev(major, minor) == rdev) {
            found = point;
        }
    }
    fclose(f);
    return found;
}

// The loop device whose backing file is the inode st names, or empty.
std::string loopbacked(const struct stat &st) {
    DIR *d = opendir("/sys/block");
    if (d == nullptr) {
        return {};
    }
    std::string found;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "loop", 4) != 0) {
            continue;
        }
        std::string backing =
            readline(std::string("/sys/block/") + e->d_name + "/loop/backing_file");
        struct stat bst;
        if (!backing.empty() && stat(backing.c_str(), &bst) == 0 && bst.st_dev == st.st_dev &&
            bst.st_ino == st.st_ino) {
            found = std::string("/dev/") + e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

class FileDev final : public BlockDev {
  public:
    FileDev(std::string path, int fd, uint64_t bytes, bool writable, bool tmpfs, int backingfd)
        : path_(std::move(path)), fd_(fd), bytes_(bytes / BLOCKSIZE * BLOCKSIZE),
          writable_(writable), checkholes_(tmpfs), backingfd_(backingfd) {
        uint64_t blocks = bytes_ / BLOCKSIZE;
        count_ = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
        installbushandler();
    }
    ~FileDev() override { (void)close(); }

    const std::string &path() const override { return path_; }
    uint32_t blocks() const override { return count_; }
    uint64_t imageblocks() const override { return bytes_ / BLOCKSIZE; }
    bool writable() const override { return writable_; }

    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (fd_ < 0) {
            return closedstatus(path_);
        }
        if (!partfits(offset, len)) {
            return partoutside(path_, block, offset, len);
        }
        if (block >= count_) {
            return pastend(path_, block, "read", count_);
        }
        uint64_t off = uint64_t{block} * BLOCKSIZE;
        // Held through the copy: another reader may unmap the window to map its own.
        std::lock_guard<std::mutex> g(readlock_);
        if (usemapping_) {
            if (Window *w = mappedwindow(off)) {
                if (copymapped(buf, w->map + off % WINDOW_BYTES + offset, len)) {
                    return {};
                }
                unmap(*w);
                return failure(EIO, msg::DISK_READ_FAILED, path_.c_str(), block, strerror(EIO));
            }
        }
        return cachedread(block, buf, offset, len);
    }

    Status write(uint32_t block, const void *buf) override { return writerun(block, 1, buf); }

    // One pwrite for the run (count >= 1).
    Status writerun(uint32_t first, uint32_t count, const void *buf) override {
        if (fd_ < 0) {
            return closedstatus(path_);
        }
        if (!writable_) {
            return failure(EBADF, msg::DISK_WRITE_READ_ONLY, path_.c_str(), first);
        }
        if (first >= count_ || count > count_ - first) {
            return pastend(path_, first >= count_ ? first : count_, "write", count_);
        }
        uint64_t off = uint64_t{first} * BLOCKSIZE;
        size_t total = size_t{count} * BLOCKSIZE;
        size_t done = 0;
        while (done < total) {
            ssize_t n = pwrite(fd_, static_cast<const char *>(buf) + done, total - done,
                               static_cast<off_t>(off + done));
            auto at = static_cast<uint32_t>(first + done / BLOCKSIZE);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                int e = errno;
                return failure(e, msg::DISK_WRITE_FAILED, path_.c_str(), at, strerror(e));
            }
            if (n == 0) {
                return failure(EIO, msg::DISK_SHORT_WRITE, path_.c_str(), at, done % BLOCKSIZE,
                               BLOCKSIZE);
            }
            done += static_cast<size_t>(n);
        }
        for (uint32_t i = 0; i < count && cache_ != nullptr; i++) {
            uint32_t block = first + i;
            uint64_t chunk = block / CHUNK_BLOCKS;
            if (cachetag_[chunk % nslots_] == chunk) {
                memcpy(cache_.get() + chunk % nslots_ * CHUNK_BYTES +
                           uint64_t{block % CHUNK_BLOCKS} * BLOCKSIZE,
                       static_cast<const char *>(buf) + size_t{i} * BLOCKSIZE, BLOCKSIZE);
            }
        }
        return {};
    }

    void prefetch(uint32_t block) override {
        if (fd_ < 0 || block >= count_) {
            return;
        }
        uint64_t off = uint64_t{block} * BLOCKSIZE;
        uint64_t index = off / WINDOW_BYTES;
        std::lock_guard<std::mutex> g(readlock_);
        if (!usemapping_) {
            return;
        }
        for (const Window &w : windows_) {
            if (w.index == index && w.map != nullptr) {
                const unsigned char *p = w.map + off % WINDOW_BYTES;
                for (uint32_t line = 0; line < BLOCKSIZE; line += 64) {
                    __builtin_prefetch(p + line);
                }
                return;
            }
        }
    }

    Status flush() override {
        if (fd_ < 0) {
            return closedstatus(path_);
        }
        if (writable_ && fsync(fd_) < 0) {
            int e = errno;
            return failure(e, msg::DISK_FLUSH_FAILED, path_.c_str(), strerror(e));
        }
        return {};
    }

    Status close() override {
        if (fd_ < 0) {
            return closedstatus(path_);
        }
        for (Window &w : windows_) {
            unmap(w);
        }
        Status st = flush();
        if (::close(fd_) < 0 && st.ok()) {
            int e = errno;
            st = failure(e, msg::DISK_CLOSE_FAILED, path_.c_str(), strerror(e));
        }
        fd_ = -1;
        if (backingfd_ >= 0) {
            ::close(backingfd_);
            backingfd_ = -1;
        }
        cache_.reset();
        cachetag_.reset();
        nslots_ = 0;
        return st;
    }

  private:
    struct Window {
        uint64_t index = NO_CHUNK;    // window number within the image
        unsigned char *map = nullptr; // nullptr: the window is read through the cache
        size_t len = 0;
        uint64_t lastuse = 0;
    };

    void unmap(Window &w) {
        if (w.map != nullptr) {
            munmap(w.map, w.len);
        }
        w = Window{};
    }

    // True when the byte range holds a hole. On tmpfs a read fault on a hole of a shared
    // mapping allocates a page (and fails when the file system is full), while pread of a
    // hole allocates nothing, so such windows are read through the cache.
    bool hasholes(uint64_t start, uint64_t len) {
        off_t hole = lseek(fd_, static_cast<off_t>(start), SEEK_HOLE);
        return hole >= 0 && static_cast<uint64_t>(hole) < start + len;
    }

    // The window holding byte off, or nullptr when it is read through the cache.
    Window *mappedwindow(uint64_t off) {
        uint64_t index = off / WINDOW_BYTES;
        Window *victim = &windows_[0];
        for (Window &w : windows_) {
            if (w.index == index) {
                w.lastuse = ++usecounter_;
                return w.map != nullptr ? &w : nullptr;
            }
            if (w.lastuse < victim->lastuse) {
                victim = &w;
            }
        }
        unmap(*victim);
        uint64_t start = index * WINDOW_BYTES;
        size_t len =
            static_cast<size_t>(bytes_ - start < WINDOW_BYTES ? bytes_ - start : WINDOW_BYTES);
        victim->index = index;
        victim->lastuse = ++usecounter_;
        if (checkholes_ && hasholes(start, len)) {
            return nullptr;
        }
        void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
        if (map == MAP_FAILED) {
            usemapping_ = false;
            *victim = Window{};
            return nullptr;
        }
        victim->map = static_cast<unsigned char *>(map);
        victim->len = len;
        return victim;
    }

    // Reads len bytes at off; the number read before end of file, or -1 with errno.
    ssize_t readfull(void *buf, size_t len, uint64_t off) {
        size_t done = 0;
        while (done < len) {
            ssize_t n = pread(fd_, static_cast<char *>(buf) + done, len - done,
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

    Status readdirect(uint32_t block, unsigned char *buf) {
        ssize_t n = readfull(buf, BLOCKSIZE, uint64_t{block} * BLOCKSIZE);
        if (n < 0) {
            int e = errno;
            return failure(e, msg::DISK_READ_FAILED, path_.c_str(), block, strerror(e));
        }
        if (n != BLOCKSIZE) {
            return failure(EIO, msg::DISK_SHORT_READ, path_.c_str(), block, n, BLOCKSIZE);
        }
        return {};
    }

    Status cachedread(uint32_t block, void *buf, uint32_t offset, uint32_t len) {
        if (cache_ == nullptr) {
            uint64_t chunks = (uint64_t{count_} + CHUNK_BLOCKS - 1) / CHUNK_BLOCKS;
            uint64_t slots = chunks < MAX_CACHE_SLOTS ? chunks : MAX_CACHE_SLOTS;
            cache_.reset(new (std::nothrow) unsigned char[slots * CHUNK_BYTES]);
            cachetag_.reset(new (std::nothrow) uint64_t[slots]);
            if (cache_ == nullptr || cachetag_ == nullptr) {
                cache_.reset();
                cachetag_.reset();
                return failure(ENOMEM, msg::DISK_CACHE_MEMORY, path_.c_str());
            }
            nslots_ = slots;
            for (uint64_t i = 0; i < slots; i++) {
                cachetag_[i] = NO_CHUNK;
            }
        }
        uint64_t chunk = block / CHUNK_BLOCKS;
        uint64_t slot = chunk % nslots_;
        unsigned char *data = cache_.get() + slot * CHUNK_BYTES;
        if (cachetag_[slot] != chunk) {
            uint64_t choff = chunk * CHUNK_BYTES;
            uint64_t chlen = bytes_ - choff < CHUNK_BYTES ? bytes_ - choff : CHUNK_BYTES;
            cachetag_[slot] = NO_CHUNK;
            ssize_t n = readfull(data, chlen, choff);
            if (n < 0 || static_cast<uint64_t>(n) != chlen) {
                // A bad or vanished sector elsewhere in the chunk must not fail this block:
                // fall back to reading the block alone, which reports its own failure.
                unsigned char whole[BLOCKSIZE];
                Status st = readdirect(block, whole);
                if (st.ok()) {
                    memcpy(buf, whole + offset, len);
                }
                return st;
            }
            cachetag_[slot] = chunk;
        }
        memcpy(buf, data + uint64_t{block % CHUNK_BLOCKS} * BLOCKSIZE + offset, len);
        return {};
    }

    std::string path_;
    int fd_;
    uint64_t bytes_; // whole blocks only; trailing bytes are not part of the image
    uint32_t count_;
    bool writable_;
    bool checkholes_;
    int backingfd_; // a loop device's backing file, held locked while the device is open
    // Readers side by side share the windows and the cache below; writes and close run alone.
    std::mutex readlock_;
    bool usemapping_ = true;
    uint64_t usecounter_ = 0;
    Window windows_[NWINDOWS];
    std::unique_ptr<unsigned char[]> cache_; // nslots_ chunks of CHUNK_BYTES
    std::unique_ptr<uint64_t[]> cachetag_;   // chunk number held by each slot, or NO_CHUNK
    uint64_t nslots_ = 0;
};

// Locks the file behind a loop device too, so that a program on the file and one on the
// device cannot both write. Returns the locked descriptor, -1 when there is no such file,
// or -2 with *st set when another program holds it.
int lockbacking(const std::string &path, dev_t rdev, Status *st) {
    char sys[128];
    snprintf(sys, sizeof sys, "/sys/dev/block/%u:%u/loop/backing_file", major(rdev), minor(rdev));
    std::string backing = readline(sys);
    if (backing.empty()) {
        return -1;
    }
    int fd = open(backing.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1; // deleted or out of reach: nothing else can open it by name either
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int e = errno;
        ::close(fd);
        *st = e == EWOULDBLOCK ? failure(e, msg::DISK_IN_USE, path.c_str())
                               : failure(e, msg::DISK_CANNOT_LOCK, path.c_str(), strerror(e));
        return -2;
    }
    return fd;
}

// blockdev_open, and blockdev_openformat when create or bytes is given.
Status openimage(const char *path, DevAccess access, bool create, uint64_t minbytes,
                 std::unique_ptr<BlockDev> *out) {
    bool rw = access == DevAccess::ReadWrite;
    // O_NONBLOCK keeps the open of a FIFO or a terminal from waiting; it is cleared once the
    // file is known to be an image. O_EXCL claims a block device for this program alone and
    // fails while it is mounted; it has no effect on other files, and with O_CREAT it makes
    // sure the file is a new one.
    int flags = (rw ? O_RDWR | O_EXCL : O_RDONLY) | (create ? O_CREAT : 0) | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        if (create) {
            return failure(e, msg::DISK_CANNOT_CREATE, path, strerror(e));
        }
        if (e == EBUSY && rw && stat(path, &st) == 0 && S_ISBLK(st.st_mode)) {
            std::string point = mountpointof(st.st_rdev);
            if (!point.empty()) {
                return failure(e, msg::DISK_MOUNTED, path, point.c_str());
            }
            return failure(e, msg::DISK_IN_USE, path);
        }
        return failure(e, msg::DISK_CANNOT_OPEN, path, strerror(e));
    }
    // A file made here is removed again, unless another has taken its name meanwhile.
    auto fail = [fd, create, path](Status st) {
        struct stat mine, named;
        if (create && fstat(fd, &mine) == 0 && stat(path, &named) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            unlink(path);
        }
        close(fd);
        return st;
    };
    struct stat st;
    if (fstat(fd, &st) < 0) {
        int e = errno;
        return fail(failure(e, msg::DISK_CANNOT_EXAMINE, path, strerror(e)));
    }
    uint64_t bytes = 0;
    bool tmpfs = false;
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
        struct statfs fs;
        tmpfs = fstatfs(fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    } else if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) < 0) {
            int e = errno;
            return fail(failure(e, msg::DISK_DEVICE_SIZE, path, strerror(e)));
        }
    } else {
        return fail(failure(EINVAL, msg::DISK_WRONG_KIND, path));
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) < 0) {
        int e = errno;
        return fail(failure(e, msg::DISK_CANNOT_OPEN, path, strerror(e)));
    }
    if (flock(fd, (rw ? LOCK_EX : LOCK_SH) | LOCK_NB) < 0) {
        int e = errno;
        if (e == EWOULDBLOCK) {
            return fail(failure(e, msg::DISK_IN_USE, path));
        }
        return fail(failure(e, msg::DISK_CANNOT_LOCK, path, strerror(e)));
    }
    int backingfd = -1;
    if (rw && S_ISREG(st.st_mode)) {
        std::string loop = loopbacked(st);
        if (!loop.empty()) {
            return fail(failure(EBUSY, msg::DISK_LOOP_BACKING, path, loop.c_str()));
        }
    } else if (rw) {
        Status busy;
        backingfd = lockbacking(path, st.st_rdev, &busy);
        if (backingfd == -2) {
            return fail(busy);
        }
    }
    // Only now that nothing can refuse the image any more.
    if (S_ISREG(st.st_mode) && bytes < minbytes) {
        if (ftruncate(fd, static_cast<off_t>(minbytes)) != 0) {
            int e = errno;
            return fail(failure(e, msg::DISK_CANNOT_CREATE, path, strerror(e)));
        }
        bytes = minbytes;
    }
    out->reset(new FileDev(path, fd, bytes, rw, tmpfs, backingfd));
    return {};
}

} // namespace

Status blockdev_open(const char *path, DevAccess access, std::unique_ptr<BlockDev> *out) {
    return openimage(path, access, false, 0, out);
}

bool blockdev_filehasdata(const char *path, const struct stat &st) {
    if (st.st_size == 0) {
        return false;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    off_t data = lseek(fd, 0, SEEK_DATA);
    bool any = data >= 0 || errno != ENXIO;
    close(fd);
    return any;
}

Status blockdev_openformat(const char *path, bool create, uint64_t bytes,
                           std::unique_ptr<BlockDev> *out) {
    return openimage(path, DevAccess::ReadWrite, create, bytes, out);
}

namespace {

class OverlayDev final : public BlockDev {
  public:
    explicit OverlayDev(std::unique_ptr<BlockDev> lower)
        : lower_(std::move(lower)), path_(lower_->path()) {}

    const std::string &path() const override { return path_; }
    uint32_t blocks() const override { return lower_ ? lower_->blocks() : 0; }
    uint64_t imageblocks() const override { return lower_ ? lower_->imageblocks() : 0; }
    bool writable() const override { return lower_ != nullptr; }

    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (lower_ == nullptr) {
            return closedstatus(path_);
        }
        auto it = written_.find(block);
        if (it == written_.end()) {
            return lower_->read(block, buf, offset, len);
        }
        if (!partfits(offset, len)) {
            return partoutside(path_, block, offset, len);
        }
        memcpy(buf, it->second.data() + offset, len);
        return {};
    }

    Status write(uint32_t block, const void *buf) override {
        if (lower_ == nullptr) {
            return closedstatus(path_);
        }
        if (block >= lower_->blocks()) {
            return pastend(path_, block, "write", lower_->blocks());
        }
        try {
            memcpy(written_[block].data(), buf, BLOCKSIZE);
        } catch (const std::bad_alloc &) {
            return failure(ENOMEM, msg::DISK_OVERLAY_MEMORY, path_.c_str(), block);
        }
        return {};
    }

    void prefetch(uint32_t block) override {
        if (lower_ != nullptr && written_.find(block) == written_.end()) {
            lower_->prefetch(block);
        }
    }

    // Written blocks live in memory only: there is nothing to make durable.
    Status flush() override { return lower_ ? Status{} : closedstatus(path_); }

    Status close() override {
        if (lower_ == nullptr) {
            return closedstatus(path_);
        }
        Status st = lower_->close();
        lower_.reset();
        written_ = {};
        return st;
    }

  private:
    std::unique_ptr<BlockDev> lower_;
    std::string path_;
    std::unordered_map<uint32_t, std::array<unsigned char, BLOCKSIZE>> written_;
};

} // namespace

std::unique_ptr<BlockDev> blockdev_overlay(std::unique_ptr<BlockDev> lower) {
    return std::make_unique<OverlayDev>(std::move(lower));
}

namespace {

class BorrowedDev final : public BlockDev {
  public:
    explicit BorrowedDev(BlockDev &lower) : lower_(lower) {}

    const std::string &path() const override { return lower_.path(); }
    uint32_t blocks() const override { return lower_.blocks(); }
    uint64_t imageblocks() const override { return lower_.imageblocks(); }
    bool writable() const override { return false; }
    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        return lower_.read(block, buf, offset, len);
    }
    Status write(uint32_t block, const void *) override {
        return failure(EROFS, msg::DISK_BORROWED_WRITE, lower_.path().c_str(), block);
    }
    void prefetch(uint32_t block) override { lower_.prefetch(block); }
    Status flush() override { return {}; }
    Status close() override { return {}; }

  private:
    BlockDev &lower_;
};

} // namespace

std::unique_ptr<BlockDev> blockdev_borrow(BlockDev &lower) {
    return std::make_unique<BorrowedDev>(lower);
}

} // namespace ochre
