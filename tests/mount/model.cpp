/*
 * Makes random file system calls on a mounted volume and on a plain reference directory, and stops
 * at the first difference between them. Each step lists the reference, draws a call from that
 * list, makes it on the mount, then on the reference, and compares the two trees. The mount goes
 * first because its result decides what the reference gets: nothing after a refusal by a format
 * limit or for lack of space, and a shortened write after a short one. If the mount dies where
 * that is expected, the run ends and names the paths whose state is unknown.
 */
#include "model.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <random>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace mounttest {

namespace {

constexpr uint64_t MAXFILE = 73216;  // bytes a file can hold
constexpr size_t MAXENTRIES = 1144;  // entries of a directory, "." and ".." included
// A string no other answer can equal, since those are empty or begin with readable text; model_run
// tests for it with ==.
constexpr const char *GONE = "\x01"; // model_compare's answer when the mount has gone away

// MapWrite and MapRead go through a shared mapping of the whole file (msync before munmap),
// within the file's size.
enum class Kind {
    Create,
    Write,
    Truncate,
    Mkdir,
    Unlink,
    Rmdir,
    Rename,
    Link,
    Read,
    MapWrite,
    MapRead
};

struct Op {
    Kind kind = Kind::Create;
    std::string a, b; // paths relative to the roots
    uint64_t off = 0; // write and read offset; truncate size
    uint64_t len = 0;
    uint64_t wrote = 0; // bytes a write writes: len, or up to the largest size when it crosses it
    uint32_t data = 0;  // seed of the bytes written
    int limit = 0;      // the errno the format's limits give, decided by the model
};

// One entry of the reference tree. ino ties together the names of one file, which model_run needs
// when a call is cut off.
struct Node {
    std::string path;
    bool dir = false;
    uint64_t size = 0;
    ino_t ino = 0;
};

bool mount_gone(int e) {
    return e == ENOTCONN || e == ECONNABORTED;
}

std::string join(const std::string &root, const std::string &rel) {
    return rel.empty() ? root : root + "/" + rel;
}

std::string parent_of(const std::string &rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

// The test for '/' keeps "ab" from counting as below "a"; top itself counts. An empty top matches
// just the empty path.
bool under(const std::string &rel, const std::string &top) {
    return rel == top || (rel.size() > top.size() && rel.compare(0, top.size(), top) == 0 &&
                          rel[top.size()] == '/');
}

// Names in a directory without "." and "..", sorted; errno on failure.
int list_dir(const std::string &path, std::vector<std::string> *names) {
    names->clear();
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return errno;
    }
    // readdir gives null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call and saved before closedir can change it.
    errno = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names->push_back(e->d_name);
        }
        errno = 0;
    }
    int err = errno;
    closedir(d);
    // Two file systems may list names in different orders. Sorting makes the lists comparable and
    // keeps the tree order, from which the generator picks by index, the same from run to run.
    std::sort(names->begin(), names->end());
    return err;
}

int read_all(const std::string &path, std::string *out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    static thread_local char buf[128 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            int e = errno;
            close(fd);
            return e;
        }
        if (n == 0) {
            break;
        }
        out->append(buf, static_cast<size_t>(n));
        // Bounds a file that would never end: reading stops past 4 * 73216 = 292864 bytes, still
        // with result 0, and the comparison of contents then shows the difference.
        if (out->size() > 4 * MAXFILE) {
            break;
        }
    }
    return close(fd) == 0 ? 0 : errno;
}

// The reference tree, every entry below the root, walked without recursion.
std::vector<Node> tree_list(const std::string &root) {
    std::vector<Node> out;
    std::vector<std::string> todo = {""};
    std::vector<std::string> names;
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        list_dir(join(root, rel), &names);
        for (const std::string &n : names) {
            Node node;
            node.path = rel.empty() ? n : rel + "/" + n;
            struct stat st;
            if (lstat(join(root, node.path).c_str(), &st) != 0) {
                continue;
            }
            node.dir = S_ISDIR(st.st_mode);
            node.size = static_cast<uint64_t>(st.st_size);
            node.ino = st.st_ino;
            out.push_back(node);
            if (node.dir) {
                todo.push_back(node.path);
            }
        }
    }
    return out;
}

// The byte depends on the seed and its position in the file, so nothing needs to be stored: a
// plain, a mapped or a shortened write puts the same byte at the same place, and data that lands
// in the wrong place shows.
uint8_t data_byte(uint32_t seed, uint64_t pos) {
    uint64_t x = (pos + 1) * 0x9E3779B97F4A7C15ull ^ seed;
    x ^= x >> 29;
    return static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
}

const char *kind_name(Kind k) {
    switch (k) {
    case Kind::Create:
        return "create";
    case Kind::Write:
        return "write";
    case Kind::Truncate:
        return "truncate";
    case Kind::Mkdir:
        return "mkdir";
    case Kind::Unlink:
        return "unlink";
    case Kind::Rmdir:
        return "rmdir";
    case Kind::Rename:
        return "rename";
    case Kind::Link:
        return "link";
    case Kind::Read:
        return "read";
    case Kind::MapWrite:
        return "mapped write";
    case Kind::MapRead:
        return "mapped read";
    }
    return "?";
}

std::string describe(const Op &op) {
    std::ostringstream s;
    s << kind_name(op.kind) << " '" << op.a << "'";
    if (op.kind == Kind::Rename || op.kind == Kind::Link) {
        s << " '" << op.b << "'";
    }
    if (op.kind == Kind::Write || op.kind == Kind::Read || op.kind == Kind::MapWrite ||
        op.kind == Kind::MapRead) {
        s << " at " << op.off << " len " << op.len;
    }
    if (op.kind == Kind::Write && op.wrote != op.len) {
        s << " (writes " << op.wrote << ")";
    }
    if (op.kind == Kind::Truncate) {
        s << " to " << op.off;
    }
    if (op.limit != 0) {
        s << " (limit: " << strerror(op.limit) << ")";
    }
    return s.str();
}

// A fault on a mapping of a mount that went away comes as SIGBUS: the mapped calls catch it
// and return ENOTCONN.
thread_local sigjmp_buf *map_fault = nullptr;

// Inside map_touch it jumps back to the sigsetjmp there. Any other SIGBUS gets the default action:
// the raised signal stays pending while the handler runs and ends the process once it returns.
void map_onbus(int) {
    if (map_fault != nullptr) {
        siglongjmp(*map_fault, 1);
    }
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

// e, or ENOTCONN when the mount at root has gone away (a failed msync says only EIO then).
int gone_or(int e, const std::string &root) {
    struct stat st;
    // Asks the root itself, since the call's own code may not tell. e was taken by value, so stat
    // may overwrite errno.
    return stat(root.c_str(), &st) != 0 && mount_gone(errno) ? ENOTCONN : e;
}

// Writes or reads bytes [from, to) of a mapping of size bytes (msync after a write); a fault
// gives ENOTCONN.
int map_touch(const Op &op, char *bytes, uint64_t from, uint64_t to, uint64_t size,
              std::string *readback) {
    static const bool installed = [] {
        struct sigaction sa = {};
        sa.sa_handler = map_onbus;
        sigaction(SIGBUS, &sa, nullptr);
        return true;
    }();
    (void)installed;
    sigjmp_buf jb;
    // Returns 0 when set up and 1 after a fault. Saving the signal mask (the 1) matters: the jump
    // leaves a handler during which SIGBUS is blocked, and without restoring the mask a second
    // fault would end the process.
    if (sigsetjmp(jb, 1) != 0) {
        map_fault = nullptr;
        return ENOTCONN;
    }
    // Set once jb is filled, and cleared before each return, because jb lives in this frame and a
    // later jump to it would be undefined.
    map_fault = &jb;
    int e = 0;
    if (op.kind == Kind::MapWrite) {
        // The mapping starts at byte 0 of the file, so i is the file position and gives the bytes
        // a plain write would.
        for (uint64_t i = from; i < to; i++) {
            bytes[i] = static_cast<char>(data_byte(op.data, i));
        }
        // The range starts at bytes, not at from, because msync wants a page-aligned address.
        // Errors in storing the pages show up here.
        if (msync(bytes, size, MS_SYNC) != 0) {
            e = errno;
        }
    } else {
        readback->assign(bytes + from, to - from);
    }
    map_fault = nullptr;
    return e;
}

// A mapped write or read of [off, off + len) cut to the file's size; what is read goes to
// *readback.
int map_call(const Op &op, const std::string &root, const std::string &path,
             std::string *readback) {
    bool writing = op.kind == Kind::MapWrite;
    int fd = open(path.c_str(), (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return e;
    }
    auto size = static_cast<uint64_t>(st.st_size);
    // In a file of 1000 bytes, off 900 and len 500 give [900, 1000); off 5000 gives 1000 for both
    // ends, an empty range.
    uint64_t from = std::min(op.off, size), to = std::min(op.off + op.len, size);
    readback->clear();
    // Nothing to touch is a success. This also covers the empty file, which mmap refuses as a
    // length of 0.
    if (from == to) {
        close(fd);
        return 0;
    }
    int prot = writing ? PROT_READ | PROT_WRITE : PROT_READ;
    void *map = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        int e = errno;
        close(fd);
        return gone_or(e, root);
    }
    auto *bytes = static_cast<char *>(map);
    int e = map_touch(op, bytes, from, to, size, readback);
    if (e != 0) {
        // ENOTCONN came from a fault and stands; another code, such as EIO from msync, is checked
        // against the mount's root.
        e = e == ENOTCONN ? e : gone_or(e, root);
    }
    munmap(map, size);
    close(fd);
    return e;
}

// Makes the call under root; 0 or the errno it failed with. On the mount, a write's count
// goes to *written (it may fall short when space runs out); elsewhere it must be op.wrote.
int op_call(const Op &op, const std::string &root, std::string *readback, bool onmount,
            uint64_t *written = nullptr) {
    std::string a = join(root, op.a), b = join(root, op.b);
    switch (op.kind) {
    case Kind::MapWrite:
    case Kind::MapRead:
        return map_call(op, root, a, readback);
    case Kind::Create: {
        int fd = open(a.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            return errno;
        }
        return close(fd) == 0 ? 0 : errno;
    }
    case Kind::Write: {
        int fd = open(a.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        // The reference has no size limit: it is given only what the volume takes.
        std::string buf(onmount ? op.len : op.wrote, '\0');
        for (uint64_t i = 0; i < buf.size(); i++) {
            buf[i] = static_cast<char>(data_byte(op.data, op.off + i));
        }
        ssize_t n = pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(op.off));
        int e = n < 0 ? errno : 0;
        // A short count on the mount is handed to model_run to judge. On the reference no cause
        // for one is accepted, so it becomes EIO.
        if (onmount && written != nullptr) {
            *written = n < 0 ? 0 : static_cast<uint64_t>(n);
        } else if (n >= 0 && static_cast<uint64_t>(n) != op.wrote) {
            e = EIO;
        }
        if (close(fd) != 0 && e == 0) {
            e = errno;
        }
        return e;
    }
    case Kind::Read: {
        int fd = open(a.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        readback->assign(op.len, '\0');
        ssize_t n = pread(fd, readback->data(), op.len, static_cast<off_t>(op.off));
        int e = n < 0 ? errno : 0;
        readback->resize(n < 0 ? 0 : static_cast<size_t>(n));
        close(fd);
        return e;
    }
    case Kind::Truncate:
        return truncate(a.c_str(), static_cast<off_t>(op.off)) == 0 ? 0 : errno;
    case Kind::Mkdir:
        return mkdir(a.c_str(), 0755) == 0 ? 0 : errno;
    case Kind::Unlink:
        return unlink(a.c_str()) == 0 ? 0 : errno;
    case Kind::Rmdir:
        return rmdir(a.c_str()) == 0 ? 0 : errno;
    case Kind::Rename:
        return rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    case Kind::Link:
        return link(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    }
    return EINVAL;
}

// Blocks a successful call could need at most: ENOSPC is believed below this.
uint64_t op_need(const Op &op) {
    switch (op.kind) {
    case Kind::Create:
        return 2; // inode, a new directory block
    case Kind::Mkdir:
        return 3; // inode, its first block, a new block of the parent
    case Kind::Link:
    case Kind::Rename:
        return 1;
    case Kind::Write:
    case Kind::MapWrite:
        // With len 600 this is 1111 / 512 = 2 data blocks, plus 2: 4 in all.
        return (op.len + 511) / 512 + 2; // data, an indirect block, a straddled block
    case Kind::Truncate:
        return 2;
    // 0 means that no lack of space is accepted: ENOSPC from one of these goes to the ordinary
    // comparison with the reference.
    default:
        return 0;
    }
}

// Draws the next call from the present tree, leaning towards paths that exist and the edges of the
// format. The same seed and the same trees give the same calls. The lists hold pointers into the
// tree passed to next, so they are rebuilt at each call.
class Generator {
  public:
    Generator(uint64_t seed) : rng_(seed) {}

    Op next(const std::vector<Node> &tree) {
        files_.clear();
        dirs_.clear();
        entries_.clear();
        // tree_list leaves the root out, so null stands for it. It also keeps dirs_ from being
        // empty, which pickdir relies on.
        dirs_.push_back(nullptr); // the root
        for (const Node &n : tree) {
            (n.dir ? dirs_ : files_).push_back(&n);
            entries_.push_back(&n);
        }
        Op op;
        op.data = static_cast<uint32_t>(rng_());
        static const std::pair<Kind, int> weights[] = {
            {Kind::Create, 14}, {Kind::Write, 24},   {Kind::Truncate, 7}, {Kind::Mkdir, 9},
            {Kind::Unlink, 7},  {Kind::Rmdir, 6},    {Kind::Rename, 14},  {Kind::Link, 8},
            {Kind::Read, 8},    {Kind::MapWrite, 8}, {Kind::MapRead, 5},
        };
        int total = 0;
        for (auto &w : weights) {
            total += w.second;
        }
        // The weights add up to 110. A draw of 40 loses 14 and 24, leaving 2, and the 7 of
        // Truncate takes it below 0, so Truncate is chosen.
        int r = static_cast<int>(below(static_cast<uint64_t>(total)));
        for (auto &w : weights) {
            if ((r -= w.second) < 0) {
                op.kind = w.first;
                break;
            }
        }
        switch (op.kind) {
        case Kind::Create:
        case Kind::Mkdir:
            op.a = fresh(pickdir());
            if (chance(7)) {
                badname(&op, pickdir(), &op.a);
            }
            break;
        case Kind::Write:
        case Kind::Read:
        case Kind::MapWrite:
        case Kind::MapRead: {
            const Node *f = pickfile();
            op.a = f != nullptr ? f->path : fresh(pickdir());
            uint64_t size = f != nullptr ? f->size : 0;
            switch (below(10)) {
            case 0:
            case 1:
            case 2:
                op.off = 0;
                break;
            case 3:
            case 4:
                op.off = size;
                break;
            case 5:
            case 6:
                op.off = below(size + 1);
                break;
            case 7:
                op.off = below(MAXFILE + 2000);
                break;
            case 8:
                op.off = MAXFILE - std::min<uint64_t>(MAXFILE, below(3000));
                break;
            default:
                op.off = size + below(20000); // leaves a hole
                break;
            }
            uint64_t c = below(20);
            // Up to 600 bytes in 8 of 20 draws, up to 8192 in the next 8, up to 32768 in the rest.
            op.len = 1 + below(c < 8 ? 600 : c < 16 ? 8192 : 32768);
            if (c >= 18) { // most of a file in one call: the volume fills up
                // Starts within the first 1000 bytes and ends at most 999 short of the largest
                // size.
                op.off = below(1000);
                op.len = MAXFILE - op.off - below(1000);
            }
            // A write that crosses the largest size writes up to it; one from there on fails.
            op.wrote = op.off >= MAXFILE ? 0 : std::min(op.len, MAXFILE - op.off);
            // At off 73000, len 600 gives wrote 216 and no error. EFBIG is expected only of an
            // existing file, as a missing one fails earlier, at open. A mapped write has no such
            // limit, because it is cut to the file's size.
            if (op.kind == Kind::Write && f != nullptr && op.off >= MAXFILE) {
                op.limit = EFBIG;
            }
            break;
        }
        case Kind::Truncate: {
            const Node *f = pickfile();
            op.a = f != nullptr ? f->path : fresh(pickdir());
            uint64_t size = f != nullptr ? f->size : 0;
            static const int choices = 6;
            switch (below(choices)) {
            case 0:
                op.off = 0;
                break;
            case 1:
                op.off = below(size + 1);
                break;
            case 2:
                op.off = size + below(20000);
                break;
            case 3:
                op.off = MAXFILE;
                break;
            case 4:
                op.off = MAXFILE + 1 + below(1000);
                break;
            default:
                op.off = below(MAXFILE);
                break;
            }
            // Tested on the final size, since the growth by up to 19999 bytes above can pass the
            // limit too. A missing file is left to the comparison with the reference.
            if (f != nullptr && op.off > MAXFILE) {
                op.limit = EFBIG;
            }
            break;
        }
        case Kind::Unlink:
            op.a = chance(85) && !files_.empty() ? pickfile()->path : pickentry();
            break;
        case Kind::Rmdir:
            // Index 0 is the root, which has no Node, so the draw starts at 1.
            op.a = chance(85) && dirs_.size() > 1 ? dirs_[1 + below(dirs_.size() - 1)]->path
                                                  : pickentry();
            break;
        case Kind::Rename: {
            op.a = pickentry();
            const Node *from = find(op.a);
            uint64_t c = below(10);
            if (c < 5) {
                op.b = fresh(pickdir());
            } else if (c < 8) {
                op.b = pickentry(); // replaces what is there, or is refused
            } else if (from != nullptr && from->dir) {
                op.b = fresh(op.a); // into its own subtree
            } else {
                op.b = fresh(pickdir());
            }
            if (from != nullptr && chance(7)) {
                const Node *d = pickdir();
                // A target inside the directory being moved is an error of its own, and which of
                // the two errors comes first is not certain. So a bad name is tried just where it
                // is the one thing wrong; for the same reason the source must exist.
                if (d == nullptr || !under(d->path, op.a)) {
                    badname(&op, d, &op.b);
                }
            }
            break;
        }
        case Kind::Link: {
            const Node *f = chance(90) ? pickfile() : nullptr;
            op.a = f != nullptr ? f->path : pickentry();
            op.b = chance(80) ? fresh(pickdir()) : pickentry();
            if (f != nullptr && chance(7)) {
                badname(&op, pickdir(), &op.b);
            }
            break;
        }
        }
        return op;
    }

  private:
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }

    const Node *pickdir() { return dirs_[below(dirs_.size())]; }
    const Node *pickfile() { return files_.empty() ? nullptr : files_[below(files_.size())]; }
    std::string pickentry() {
        if (entries_.empty()) {
            return fresh(nullptr);
        }
        return entries_[below(entries_.size())]->path;
    }
    const Node *find(const std::string &path) {
        for (const Node *n : entries_) {
            if (n->path == path) {
                return n;
            }
        }
        return nullptr;
    }
    std::string fresh(const Node *dir) {
        // A small pool makes names collide often, so calls meet existing entries, replace them and
        // reuse names just removed.
        static const char *pool[] = {"a", "b", "c", "d", "e", "data.bin"};
        uint64_t i = below(std::size(pool) + 1);
        // The last choice is the longest name the volume holds.
        std::string name = i < std::size(pool) ? pool[i] : std::string(59, 'N');
        return dir == nullptr ? name : dir->path + "/" + name;
    }
    std::string fresh(const std::string &dir) { return dir + "/" + fresh(nullptr); }
    // A name the volume cannot hold, in an existing directory: the model expects its errno.
    void badname(Op *op, const Node *dir, std::string *path) {
        // 60 characters are one more than the longest name. The reference need not share these
        // rules, so limit tells model_run which errno to expect and keeps the call from being made
        // there.
        bool toolong = chance(50);
        std::string name = toolong ? std::string(60, 'L') : "co:lon";
        *path = dir == nullptr ? name : dir->path + "/" + name;
        op->limit = toolong ? ENAMETOOLONG : EINVAL;
    }

    std::mt19937_64 rng_;
    std::vector<const Node *> files_, dirs_, entries_;
};

// POSIX lets rename onto a non-empty directory fail with either code.
bool same_error(int m, int r) {
    auto notempty = [](int e) { return e == ENOTEMPTY || e == EEXIST; };
    return m == r || (notempty(m) && notempty(r));
}

std::string errname(int e) {
    return e == 0 ? "success" : std::string(strerror(e)) + " (" + std::to_string(e) + ")";
}

// The last n lines. The log ends with a newline, so n + 1 newlines are passed going back: for the
// lines a, b, c and n = 2 the search stops at the end of a and returns b and c. A shorter log
// comes back whole.
std::string tail_lines(const std::string &log, int n) {
    size_t pos = log.size();
    for (int i = 0; i <= n && pos != std::string::npos && pos > 0; i++) {
        pos = log.rfind('\n', pos - 1);
    }
    return pos == std::string::npos ? log : log.substr(pos + 1);
}

} // namespace

// Walks both trees together and returns "" when they agree, GONE when the mount died, or a
// description of the first difference. Names in uncertain, and what lies below them, are left out.
// Directories are compared by names and link counts, files by identity of links, size, link count
// and contents.
std::string model_compare(const std::string &mount, const std::string &ref,
                          const std::set<std::string> &uncertain) {
    auto is_uncertain = [&](const std::string &rel) {
        for (const std::string &u : uncertain) {
            if (under(rel, u)) {
                return true;
            }
        }
        return false;
    };
    // A directory whose entries the call in flight changed may have either link count.
    auto holds_uncertain = [&](const std::string &rel) {
        for (const std::string &u : uncertain) {
            if (parent_of(u) == rel) {
                return true;
            }
        }
        return false;
    };
    // A file behind an uncertain path may have other names that are not in the set. Its size,
    // contents and link count are unknown through those too, so it is skipped by inode.
    std::set<ino_t> uncertain_inos;
    for (const std::string &u : uncertain) {
        struct stat st;
        if (lstat(join(ref, u).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            uncertain_inos.insert(st.st_ino);
        }
    }
    // Inode numbers differ between the sides, so they are matched as pairs, in both directions. If
    // reference files 10 and 11 were one file 5 on the mount, r2m would accept 10-5 and 11-5; m2r
    // holds 5-10 and exposes the second.
    std::map<ino_t, ino_t> r2m, m2r;
    std::vector<std::string> todo = {""};
    std::vector<std::string> mnames, rnames;
    auto check_dir_links = [&](const std::string &rel, const struct stat &ms,
                               const struct stat &rs) -> std::string {
        if (!holds_uncertain(rel) && ms.st_nlink != rs.st_nlink) {
            return "directory '" + rel + "': link count " + std::to_string(ms.st_nlink) +
                   " on the mount, " + std::to_string(rs.st_nlink) + " in the reference";
        }
        return "";
    };
    {
        struct stat ms, rs;
        if (stat(mount.c_str(), &ms) != 0) {
            return mount_gone(errno) ? GONE : "stat of the mount's root: " + errname(errno);
        }
        stat(ref.c_str(), &rs);
        std::string d = check_dir_links("", ms, rs);
        if (!d.empty()) {
            return d;
        }
    }
    while (!todo.empty()) {
        std::string rel = todo.back();
        todo.pop_back();
        if (int e = list_dir(join(mount, rel), &mnames)) {
            return mount_gone(e) ? GONE : "listing '" + rel + "' on the mount: " + errname(e);
        }
        list_dir(join(ref, rel), &rnames);
        auto prune = [&](std::vector<std::string> &names) {
            std::erase_if(names, [&](const std::string &n) {
                return is_uncertain(rel.empty() ? n : rel + "/" + n);
            });
        };
        // Pruned on both sides, because an uncertain name may be on either, both or none.
        prune(mnames);
        prune(rnames);
        if (mnames != rnames) {
            std::string s = "directory '" + rel + "' differs: mount has {";
            for (auto &n : mnames) {
                s += " " + n;
            }
            s += " }, reference has {";
            for (auto &n : rnames) {
                s += " " + n;
            }
            return s + " }";
        }
        for (const std::string &n : rnames) {
            std::string child = rel.empty() ? n : rel + "/" + n;
            struct stat ms, rs;
            if (lstat(join(mount, child).c_str(), &ms) != 0) {
                int e = errno;
                return mount_gone(e) ? GONE : "lstat '" + child + "' on the mount: " + errname(e);
            }
            lstat(join(ref, child).c_str(), &rs);
            if (S_ISDIR(ms.st_mode) != S_ISDIR(rs.st_mode) ||
                S_ISREG(ms.st_mode) != S_ISREG(rs.st_mode)) {
                return "'" + child + "' is of another kind on the mount";
            }
            if (S_ISDIR(rs.st_mode)) {
                std::string d = check_dir_links(child, ms, rs);
                if (!d.empty()) {
                    return d;
                }
                todo.push_back(child);
                continue;
            }
            if (uncertain_inos.count(rs.st_ino) != 0) {
                continue;
            }
            // emplace keeps an existing pair and returns it, so a later name is held against the
            // pair its first name made.
            auto [rm, rnew] = r2m.emplace(rs.st_ino, ms.st_ino);
            auto [mr, mnew] = m2r.emplace(ms.st_ino, rs.st_ino);
            if (rm->second != ms.st_ino || mr->second != rs.st_ino) {
                return "'" + child + "': its links are not the same files on the mount";
            }
            if (!rnew) {
                continue; // contents compared at its first name
            }
            if (ms.st_size != rs.st_size) {
                return "'" + child + "': size " + std::to_string(ms.st_size) + " on the mount, " +
                       std::to_string(rs.st_size) + " in the reference";
            }
            if (ms.st_nlink != rs.st_nlink) {
                return "'" + child + "': link count " + std::to_string(ms.st_nlink) +
                       " on the mount, " + std::to_string(rs.st_nlink) + " in the reference";
            }
            std::string mdata, rdata;
            if (int e = read_all(join(mount, child), &mdata)) {
                return mount_gone(e) ? GONE : "reading '" + child + "' on the mount: " + errname(e);
            }
            read_all(join(ref, child), &rdata);
            if (mdata != rdata) {
                size_t i = 0;
                while (i < mdata.size() && i < rdata.size() && mdata[i] == rdata[i]) {
                    i++;
                }
                return "'" + child + "': contents differ from byte " + std::to_string(i) +
                       " (read " + std::to_string(mdata.size()) + " bytes on the mount, " +
                       std::to_string(rdata.size()) + " in the reference)";
            }
        }
    }
    return "";
}

// Runs up to opt.steps calls and returns early at the first difference or when the mount dies. At
// the start of each step the two trees are equal, since the previous step ended with a full
// comparison; for the first step the caller has to see to that.
SequenceResult model_run(const std::string &mount, const std::string &ref,
                         const SequenceOptions &opt) {
    SequenceResult res;
    Generator gen(opt.seed);
    auto fail = [&](int step, const std::string &what) {
        res.failure = "seed " + std::to_string(opt.seed) + ", step " + std::to_string(step) + ": " +
                      what + "\nlast calls:\n" + tail_lines(res.log, 25);
    };
    for (int step = 0; step < opt.steps; step++) {
        std::vector<Node> tree = tree_list(ref);
        Op op = gen.next(tree);
        std::string mread, rread;
        // A mapped write the volume cannot hold fails only at msync, after the kernel's copy
        // of the pages has changed: it is made a mapped read when space may run short.
        if (op.kind == Kind::MapWrite) {
            struct statvfs sv;
            if (statvfs(mount.c_str(), &sv) == 0 &&
                sv.f_bfree < op_need(op) + opt.space_slack + 8) {
                op.kind = Kind::MapRead;
            }
        }
        // Logged before the call, so a failure report ends with the call that caused it, and after
        // the switch to a mapped read, so it names the call really made.
        res.log += describe(op) + "\n";
        uint64_t mwritten = op.wrote;
        int m = op_call(op, mount, &mread, true, &mwritten);
        // A call cut off by the kill may fail with what it was doing (EIO from a write of
        // cached pages): the mount's root tells.
        if (m != 0 && opt.expect_kill) {
            m = gone_or(m, mount);
        }
        if (mount_gone(m)) {
            if (!opt.expect_kill) {
                fail(step, "the mount went away");
                return res;
            }
            res.killed = true;
            // The call may or may not have taken effect, and the reference has not had it, so its
            // paths are uncertain. For a file so are its other names in the tree from before the
            // call: a write to "a" also changes "d/b" if that is a link to it.
            for (const std::string &p : {op.a, op.b}) {
                if (p.empty()) {
                    continue;
                }
                res.uncertain.insert(p);
                for (const Node &n : tree) {
                    if (n.path == p && !n.dir) {
                        for (const Node &other : tree) {
                            if (other.ino == n.ino) {
                                res.uncertain.insert(other.path);
                            }
                        }
                    }
                }
            }
            return res;
        }
        if (m != 0) {
            res.refusals[m]++;
        }
        // The kernel may split a write at page boundaries; when space runs out part way, the
        // requests that fitted stay written and the count says how much.
        bool shortwrite = op.kind == Kind::Write && m == 0 && mwritten != op.wrote;
        if (shortwrite && mwritten > op.wrote) {
            fail(step, describe(op) + ": wrote " + std::to_string(mwritten) + " bytes");
            return res;
        }
        // The reference does not know these limits and is not called. The comparison at the end of
        // the step then shows whether the refused call left the mount unchanged.
        if (op.limit != 0) {
            if (m != op.limit) {
                fail(step, describe(op) + ": " + errname(m) + " on the mount, the format's " +
                               "limits give " + errname(op.limit));
                return res;
            }
        } else if ((m == ENOSPC || shortwrite) && op_need(op) > 0) {
            struct statvfs sv;
            std::vector<std::string> names;
            std::string dir =
                parent_of(op.kind == Kind::Rename || op.kind == Kind::Link ? op.b : op.a);
            list_dir(join(ref, dir), &names);
            // list_dir leaves out "." and "..", so 1142 names make it full. A full directory
            // explains ENOSPC even with blocks free.
            bool dirfull = names.size() + 2 >= MAXENTRIES;
            if (statvfs(mount.c_str(), &sv) != 0) {
                fail(step, std::string("statvfs of the mount: ") + strerror(errno));
                return res;
            }
            // Create needs 2 blocks: with no slack and room in the directory, ENOSPC is accepted
            // with 1 block free and is a failure with 2.
            if (!dirfull && sv.f_bfree >= op_need(op) + opt.space_slack) {
                fail(step, describe(op) + ": " +
                               (shortwrite ? "a short write (" + std::to_string(mwritten) + ")"
                                           : std::string("ENOSPC")) +
                               " with " + std::to_string(sv.f_bfree) + " blocks free");
                return res;
            }
            if (shortwrite) {
                // The reference gets just the bytes the mount took: if 4096 of 8192 were written,
                // it writes the first 4096, which are the same because they depend on seed and
                // position.
                Op part = op;
                part.wrote = mwritten;
                if (int r = op_call(part, ref, &rread, false)) {
                    fail(step, describe(op) + ": " + errname(r) + " in the reference");
                    return res;
                }
            }
        } else {
            int r = op_call(op, ref, &rread, false);
            if (!same_error(m, r)) {
                fail(step, describe(op) + ": " + errname(m) + " on the mount, " + errname(r) +
                               " in the reference");
                return res;
            }
            if ((op.kind == Kind::Read || op.kind == Kind::MapRead) && m == 0 && mread != rread) {
                fail(step, describe(op) + ": read " + std::to_string(mread.size()) +
                               " bytes that differ from the reference's " +
                               std::to_string(rread.size()));
                return res;
            }
        }
        // Runs after refused calls too, so a call that failed but left a change behind is caught.
        std::string diff = model_compare(mount, ref);
        if (diff == GONE) {
            if (!opt.expect_kill) {
                fail(step, "the mount went away");
            }
            // The call was finished on both sides before the mount died, so uncertain stays empty.
            res.killed = true;
            return res;
        }
        if (!diff.empty()) {
            fail(step, "after " + describe(op) + ": " + diff);
            return res;
        }
        // Counted after the comparison, so steps_done covers just the steps found equal.
        res.steps_done = step + 1;
    }
    return res;
}

} // namespace mounttest
