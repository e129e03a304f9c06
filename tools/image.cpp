// ochre-image: a copy of a volume for a bug report, its metadata kept and its file data zeroed.
//
// The volume may be damaged, so nothing it says is trusted to tell data from metadata. A block
// is zeroed only when two things agree that it is file data: a walk of every inode the tree
// (and the orphan search) reaches finds it only as a data block of a regular file, never as an
// inode, a directory block, an indirect block, the superblock or the bitmap; and the checker,
// run on the image as a dry run, never reads it. Every block the checker reads is therefore
// copied as it is, so its report on the copy is its report on the image. Everything else (free
// blocks, blocks past the volume, the tail of an image that is not whole blocks) is copied
// too, and the copy keeps the image's length; zeroed blocks become holes of a sparse file.
#include "cli.h"
#include "common.h"
#include "main.h"
#include "ochrecodec.h"
#include "ochreformat.h"
#include "opendev.h"
#include "stdfds.h"
#include "volume.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <getopt.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ochre;
using vol::BlockSet;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGEERR = 2;

constexpr const char *PROG = "ochre-image";

const char HELP[] =
    "Usage: ochre-image IMAGE OUT\n"
    "       ochre-image --help | --version\n"
    "\n"
    "Copies the ochre volume in IMAGE to OUT, a new file, with the data of its files zeroed:\n"
    "the superblock, bitmap, inodes, directory and indirect blocks stay as they are, so that\n"
    "ochreck reports the same on OUT as on IMAGE, damage included. OUT is sparse and as long\n"
    "as IMAGE; with OUT '-' the copy is written to standard output.\n"
    "\n"
    "  -h, --help      show this help\n"
    "  -V, --version   show the version\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

int usageerror(const char *what) {
    return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "%s", what);
}

int failed(const std::string &message) {
    tools_say(PROG, "%s", message.c_str());
    return EXIT_FAILED;
}

std::string syserr(const std::string &what) {
    return what + ": " + strerror(errno);
}

// Which blocks the copy zeroes, before the checker's own reads are taken out of them.
struct Plan {
    bool trusted = false; // the superblock's count can be walked; else only block 0 is kept
    uint32_t nblocks = 0;
    BlockSet filedata; // data blocks of regular files
    BlockSet meta;     // reached as anything else
    BlockSet read;     // blocks of the two above that the checker read

    bool zeroed(uint64_t b) const {
        if (!trusted) {
            return b != 0 && (b > UINT32_MAX || !read.has(static_cast<uint32_t>(b)));
        }
        auto n = static_cast<uint32_t>(b);
        return b < nblocks && filedata.has(n) && !meta.has(n) && !read.has(n);
    }
};

// Walks every inode reachable from the given ones and sorts the blocks it meets into file
// data and everything else. Pointers are followed as the checker would follow them and more:
// every pointer of a directory, whatever its size, and the root as a directory whatever its
// type. A block that cannot be read is taken as metadata and not followed.
Status walk(BlockDev &dev, const std::vector<uint32_t> &starts, Plan *plan) {
    const uint32_t n = plan->nblocks;
    auto inside = [n](uint32_t p) { return p != 0 && p < n; };
    BlockSet seen;
    std::vector<uint32_t> todo;
    for (uint32_t s : starts) {
        if (inside(s) && seen.add(s)) {
            todo.push_back(s);
        }
    }
    uint8_t buf[OCHRE_BLOCKSIZE];
    while (!todo.empty()) {
        uint32_t ino = todo.back();
        todo.pop_back();
        plan->meta.add(ino);
        ochre_inode inode;
        Status st = dev.read(ino, &inode);
        if (!st.ok()) {
            return st;
        }
        convert(inode);
        bool dir = ino == OCHRE_ROOTDIR_INO || inode.oi_type == OCHRE_TYPE_DIR;
        if (!dir && inode.oi_type != OCHRE_TYPE_FILE) {
            continue;
        }
        std::vector<uint32_t> ptrs(std::begin(inode.oi_direct), std::end(inode.oi_direct));
        if (inside(inode.oi_indirect)) {
            plan->meta.add(inode.oi_indirect);
            ochre_indirect ind;
            if (!(st = dev.read(inode.oi_indirect, &ind)).ok()) {
                return st;
            }
            convert(ind);
            ptrs.insert(ptrs.end(), std::begin(ind.ptrs), std::end(ind.ptrs));
        }
        for (uint32_t p : ptrs) {
            if (!inside(p)) {
                continue;
            }
            if (!dir) {
                plan->filedata.add(p);
                continue;
            }
            plan->meta.add(p);
            if (!(st = dev.read(p, buf)).ok()) {
                return st;
            }
            for (uint32_t s = 0; s < OCHRE_DIRENTRIES_PER_BLOCK; s++) {
                uint32_t child = direntryino(buf, s);
                if (inside(child) && seen.add(child)) {
                    todo.push_back(child);
                }
            }
        }
    }
    return {};
}

// Reads go through to the lower device; each block of the plan's zeroed set read for the
// first time is written to fd as a 32-bit number, at once, so a check that dies on the way
// has still told every block it read.
class ReadTracer : public BlockDev {
  public:
    ReadTracer(std::unique_ptr<BlockDev> lower, const Plan &plan, int fd)
        : lower_(std::move(lower)), plan_(plan), fd_(fd) {}
    const std::string &path() const override { return lower_->path(); }
    uint32_t blocks() const override { return lower_->blocks(); }
    uint64_t imageblocks() const override { return lower_->imageblocks(); }
    bool writable() const override { return lower_->writable(); }
    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (plan_.zeroed(block) && told_.add(block)) {
            while (::write(fd_, &block, sizeof block) < 0 && errno == EINTR) {
            }
        }
        return lower_->read(block, buf, offset, len);
    }
    Status write(uint32_t block, const void *buf) override { return lower_->write(block, buf); }
    void prefetch(uint32_t block) override { lower_->prefetch(block); }
    Status flush() override { return lower_->flush(); }
    Status close() override { return lower_->close(); }

  private:
    std::unique_ptr<BlockDev> lower_;
    const Plan &plan_;
    int fd_;
    BlockSet told_;
};

// Runs the checker as a dry run on dev in a child process (it keeps global state and ends by
// exit()) and adds every block of the zeroed set that it read to plan->read. The child's
// report goes nowhere; however it ends, the blocks it read up to then are known.
Status tracechecker(BlockDev &dev, Plan *plan) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return {errno, syserr("cannot start the checker")};
    }
    fflush(nullptr); // output buffered here would be written again by the child's exit()
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (getppid() != parent || null < 0 || dup2(null, STDIN_FILENO) < 0 ||
            dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) {
            _exit(125);
        }
        signal(SIGPIPE, SIG_IGN);
        auto traced = std::make_unique<ReadTracer>(blockdev_borrow(dev), *plan, fds[1]);
        _exit(ochreck_check(blockdev_overlay(std::move(traced)), CheckHooks{}));
    }
    int forkerror = errno;
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {forkerror, "cannot start the checker: " + std::string(strerror(forkerror))};
    }
    uint32_t got[1024];
    size_t have = 0; // bytes of got filled
    for (;;) {
        ssize_t k = ::read(fds[0], reinterpret_cast<char *>(got) + have, sizeof got - have);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            break;
        }
        have += static_cast<size_t>(k);
        size_t whole = have / sizeof got[0];
        for (size_t i = 0; i < whole; i++) {
            plan->read.add(got[i]);
        }
        have -= whole * sizeof got[0];
        memmove(got, reinterpret_cast<char *>(got) + whole * sizeof got[0], have);
    }
    close(fds[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return {errno, syserr("cannot wait for the checker")};
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 125) {
        return {EIO, "cannot start the checker"};
    }
    return {};
}

// The blocks found only as file data among the blocks of an ochre volume.
Status makeplan(BlockDev &dev, Plan *plan) {
    ochre_superblock sb;
    if (dev.blocks() == 0) {
        return {};
    }
    Status st = dev.read(0, &sb);
    if (!st.ok()) {
        return st;
    }
    convert(sb);
    if (sbverdict(sb, dev.blocks()) != SbVerdict::OK) {
        return {}; // the checker stops at the superblock; the trace says what else it read
    }
    plan->trusted = true;
    plan->nblocks = sb.sb_nblocks;
    for (uint32_t b = 0; b < firstdata(sb.sb_nblocks) && b < sb.sb_nblocks; b++) {
        plan->meta.add(b);
    }
    std::vector<uint32_t> starts{OCHRE_ROOTDIR_INO};
    // Orphans hold files too; where the library cannot search a damaged volume for them,
    // their blocks are copied as they are.
    vol::VolumeHandle v;
    std::vector<vol::Orphan> orphans;
    std::vector<vol::Skipped> skipped;
    if (vol::vol_opendev(blockdev_borrow(dev), &v).ok() &&
        vol::vol_orphans(*v, &orphans, &skipped).ok()) {
        for (const vol::Orphan &o : orphans) {
            starts.push_back(o.ino);
        }
    }
    v.reset();
    return walk(dev, starts, plan);
}

// The image's length in bytes: a regular file's size, or a device's whole blocks.
Status imagelength(const char *path, const BlockDev &dev, uint64_t *bytes) {
    struct stat st;
    if (stat(path, &st) != 0) {
        return {errno, syserr(path)};
    }
    *bytes = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                 : dev.imageblocks() * uint64_t{OCHRE_BLOCKSIZE};
    return {};
}

Status writeall(int fd, const uint8_t *p, size_t len, uint64_t at, bool stream,
                const std::string &name) {
    while (len > 0) {
        ssize_t k = stream ? ::write(fd, p, len) : pwrite(fd, p, len, static_cast<off_t>(at));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return {errno != 0 ? errno : EIO, syserr(name)};
        }
        p += k;
        len -= static_cast<size_t>(k);
        at += static_cast<uint64_t>(k);
    }
    return {};
}

// Copies length bytes of the image at path to fd with the planned blocks zeroed. To a file,
// blocks of zeros are left as holes of its new length; a stream gets every byte.
Status copy(const char *path, uint64_t length, const Plan &plan, int out, bool stream,
            const std::string &outname) {
    int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return {errno, syserr(path)};
    }
    constexpr size_t CHUNK = 128 * OCHRE_BLOCKSIZE;
    std::vector<uint8_t> buf(CHUNK);
    Status st;
    if (!stream && ftruncate(out, static_cast<off_t>(length)) != 0) {
        st = {errno, syserr(outname)};
    }
    for (uint64_t at = 0; st.ok() && at < length;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(CHUNK, length - at));
        ssize_t k = pread(in, buf.data(), want, static_cast<off_t>(at));
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            st = {k < 0 ? errno : EIO, k < 0 ? syserr(path)
                                             : std::string(path) + ": shorter "
                                                                   "than it was"};
            break;
        }
        auto got = static_cast<size_t>(k);
        for (size_t off = 0; off < got && st.ok(); off += OCHRE_BLOCKSIZE) {
            size_t len = std::min<size_t>(OCHRE_BLOCKSIZE, got - off);
            uint8_t *blk = buf.data() + off;
            if (len == OCHRE_BLOCKSIZE && plan.zeroed((at + off) / OCHRE_BLOCKSIZE)) {
                memset(blk, 0, len);
            }
            if (stream || std::any_of(blk, blk + len, [](uint8_t c) { return c != 0; })) {
                st = writeall(out, blk, len, at + off, stream, outname);
            }
        }
        at += got;
    }
    close(in);
    return st;
}

int run(const char *image, const char *outpath) {
    std::unique_ptr<BlockDev> dev;
    Status st = tools_opendev(image, DevAccess::ReadOnly, &dev);
    uint64_t length = 0;
    if (st.ok()) {
        st = imagelength(image, *dev, &length);
    }
    Plan plan;
    if (st.ok()) {
        st = makeplan(*dev, &plan);
    }
    if (st.ok()) {
        st = tracechecker(*dev, &plan);
    }
    if (!st.ok()) {
        return failed(st.message);
    }
    bool stream = strcmp(outpath, "-") == 0;
    std::string outname = stream ? "standard output" : outpath;
    // A new file only: the image named in its place by mistake is never overwritten.
    int out = stream ? STDOUT_FILENO : open(outpath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        return failed(syserr(outpath));
    }
    st = copy(image, length, plan, out, stream, outname);
    if (st.ok() && !stream && fsync(out) != 0) {
        st = {errno, syserr(outname)};
    }
    if (!stream && close(out) != 0 && st.ok()) {
        st = {errno, syserr(outname)};
    }
    if (!st.ok()) {
        if (!stream) {
            unlink(outpath); // half a copy would pass for a whole one
        }
        return failed(st.message);
    }
    return EXIT_OK;
}

} // namespace

int main(int argc, char **argv) {
    if (!stdfds_ensure()) {
        _exit(EXIT_FAILED);
    }
    static const option LONGOPTS[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "+hV", LONGOPTS, nullptr)) != -1) {
        switch (c) {
        case 'h':
            fputs(HELP, stdout);
            return cli_finish(PROG, EXIT_FAILED);
        case 'V':
            return cli_version(PROG, EXIT_FAILED);
        default:
            return usageerror(
                ("unknown option '" + vol::vol_escape(cli_badoption(argv, c)) + "'").c_str());
        }
    }
    int left = argc - optind;
    if (left != 2) {
        return usageerror(left < 2 ? "give an image and a file for the copy"
                                   : "too many arguments: give an image and a file for the copy");
    }
    return run(argv[optind], argv[optind + 1]);
}
