// Stands in for the operating system's named semaphores ("sem:" names) on this host.
#include "usem.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char PREFIX[] = "sem:";
constexpr size_t PREFIXLEN = sizeof PREFIX - 1;
// The host keeps the semaphore NAME as the file "sem.NAME" in this directory; the name
// must fit in NAME_MAX.
constexpr char SEMDIR[] = "/dev/shm/";
constexpr size_t NAMEMAX = NAME_MAX - 4;
// The lock of hold(PREFIX) is the file "semlock.NAME" beside them.
constexpr char LOCKFILE[] = "semlock.";
// Attempts at replacing a name that another process creates again each time.
constexpr int REPLACE_TRIES = 16;

struct handle {
    int fd;
    sem_t *sem;
    int accmode;
    std::string path;
};

// Plain memory keyed by descriptor number: a forked child inherits the descriptors and,
// with this copy of the table, the semaphores they stand for.
std::vector<handle> handles;

handle *findhandle(int fd) {
    for (handle &h : handles) {
        if (h.fd == fd) {
            return &h;
        }
    }
    return nullptr;
}

bool issem(const char *path) {
    return std::strncmp(path, PREFIX, PREFIXLEN) == 0;
}

// Test hook USEM_HOSTPREFIX (see usem.h): the text put before every name on the host.
// Like the planned fault below, it is never destroyed: a program's exit-time cleanup may
// still remove names after the destructors of function-local statics have run.
const std::string &hostprefix() {
    static const std::string &prefix = *new std::string([] {
        const char *text = std::getenv("USEM_HOSTPREFIX");
        std::string p = text != nullptr ? text : "";
        bool good = p.size() <= 64;
        for (char c : p) {
            good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                            c == '_');
        }
        if (!good) {
            errx(2, "USEM_HOSTPREFIX: cannot use \"%s\"", text);
        }
        return p;
    }());
    return prefix;
}

// Checks the name after the prefix and gives the host's name for it ("/NAME").
bool hostname(const char *path, std::string &out) {
    const char *name = path + PREFIXLEN;
    size_t len = std::strlen(name);
    if (len == 0 || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return false;
    }
    const std::string &prefix = hostprefix();
    if (len > NAMEMAX - prefix.size()) {
        errno = ENAMETOOLONG;
        return false;
    }
    out.assign(1, '/');
    out.append(prefix);
    out.append(name, len);
    return true;
}

// Whatever the host holds under a semaphore's name must be a semaphore: the host maps the
// file without a look, so a short one (a leftover of a crash, or a hostile one) would
// bring the process down at the first access.
bool soundobject(const std::string &hostname) {
    std::string path = std::string(SEMDIR) + "sem." + hostname.substr(1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return true; // nothing there: the host creates it whole
    }
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) < sizeof(sem_t)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Puts a new semaphore of count zero under the host name, failing with EEXIST if the name
// is taken. The semaphore is made whole in a file without a name and then linked in, so
// that a process killed on the way leaves nothing behind (the host's own creation leaves
// its temporary file). Where the file system cannot do that, the host creates it.
sem_t *createsem(const std::string &name, mode_t mode) {
    int fd = ::open(SEMDIR, O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0) {
        return sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 0U);
    }
    sem_t image;
    sem_init(&image, 1, 0);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    std::string path = std::string(SEMDIR) + "sem." + name.substr(1);
    bool made = ::write(fd, &image, sizeof image) == static_cast<ssize_t>(sizeof image) &&
                ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    int saved = errno;
    sem_destroy(&image);
    ::close(fd);
    if (!made) {
        errno = saved;
        return SEM_FAILED;
    }
    return sem_open(name.c_str(), 0);
}

// A new semaphore of count zero under the name, in place of whatever was there: resetting
// a count by taking it one unit at a time would take as long as the count is large.
sem_t *replacesem(const std::string &name, mode_t mode) {
    for (int attempt = 0; attempt < REPLACE_TRIES; ++attempt) {
        if (sem_unlink(name.c_str()) != 0 && errno != ENOENT) {
            return SEM_FAILED;
        }
        sem_t *sem = createsem(name, mode);
        if (sem != SEM_FAILED || errno != EEXIST) {
            return sem;
        }
    }
    return SEM_FAILED; // errno is EEXIST
}

// ---- test hook (USEM_FAULT, see usem.h) ----

enum class call { create, open, read, write, close, remove };
enum class misbehaviour { none, fail, zero };
enum class whom { parent, child, any };

struct fault {
    bool active = false;
    whom who = whom::any;
    call op = call::open;
    unsigned long nth = 0;
    std::string result;
    std::string path;
    unsigned long seen = 0;
    pid_t seenby = 0;
};

// Set when the program starts, so every process forked later knows it is a child.
const pid_t loader = getpid();

template <typename T, size_t N>
bool lookup(const char *(&names)[N], const T (&values)[N], const std::string &word, T &out) {
    for (size_t i = 0; i < N; ++i) {
        if (word == names[i]) {
            out = values[i];
            return true;
        }
    }
    return false;
}

fault parsefault(const char *text) {
    static const char *whonames[] = {"parent", "child", "any"};
    static const whom whovalues[] = {whom::parent, whom::child, whom::any};
    static const char *callnames[] = {"create", "open", "read", "write", "close", "remove"};
    static const call callvalues[] = {call::create, call::open,  call::read,
                                      call::write,  call::close, call::remove};
    fault f;
    std::string s = text;
    std::string field[4];
    size_t at = 0;
    for (std::string &word : field) {
        size_t colon = s.find(':', at);
        if (colon == std::string::npos) {
            errx(2, "USEM_FAULT: expected WHO:CALL:NTH:RESULT:NAME, got \"%s\"", text);
        }
        word = s.substr(at, colon - at);
        at = colon + 1;
    }
    f.path = s.substr(at);
    char *end = nullptr;
    f.nth = std::strtoul(field[2].c_str(), &end, 10);
    f.result = field[3];
    bool goodresult =
        f.result == "fail" || f.result == "kill" || f.result == "stop" || f.result == "zero";
    if (!lookup(whonames, whovalues, field[0], f.who) ||
        !lookup(callnames, callvalues, field[1], f.op) || field[2].empty() || *end != '\0' ||
        f.nth == 0 || !goodresult || !issem(f.path.c_str())) {
        errx(2, "USEM_FAULT: cannot use \"%s\"", text);
    }
    f.active = true;
    return f;
}

fault &plannedfault() {
    static fault &f = *new fault([] {
        const char *text = std::getenv("USEM_FAULT");
        return text != nullptr && *text != '\0' ? parsefault(text) : fault{};
    }());
    return f;
}

// Counts this call and tells how it is to misbehave; kills or stops the process itself
// when the plan says so.
misbehaviour planned(call op, const std::string &path) {
    fault &f = plannedfault();
    if (!f.active || f.op != op || f.path != path) {
        return misbehaviour::none;
    }
    pid_t self = getpid();
    if ((f.who == whom::parent && self != loader) || (f.who == whom::child && self == loader)) {
        return misbehaviour::none;
    }
    // Each process counts its own calls, not those it inherited through fork.
    if (f.seenby != self) {
        f.seenby = self;
        f.seen = 0;
    }
    if (++f.seen != f.nth) {
        return misbehaviour::none;
    }
    if (f.result == "kill") {
        raise(SIGKILL);
    } else if (f.result == "stop") {
        raise(SIGSTOP);
    } else if (f.result == "fail") {
        return misbehaviour::fail;
    } else if (f.result == "zero" && (op == call::read || op == call::write)) {
        return misbehaviour::zero;
    }
    return misbehaviour::none;
}

} // namespace

namespace hostsem {

int open(const char *path, int flags, mode_t mode) {
    if (!issem(path)) {
        return ::open(path, flags, mode);
    }
    std::string name;
    if (!hostname(path, name)) {
        return -1;
    }
    bool create = (flags & O_CREAT) != 0;
    if (planned(create ? call::create : call::open, path) == misbehaviour::fail) {
        errno = EIO;
        return -1;
    }
    sem_t *sem = SEM_FAILED;
    if (create && (flags & O_EXCL) != 0) {
        sem = sem_open(name.c_str(), O_CREAT | O_EXCL, mode, 0U);
    } else if (create && (flags & O_TRUNC) != 0) {
        sem = replacesem(name, mode);
    } else if (soundobject(name)) {
        sem = create ? sem_open(name.c_str(), O_CREAT, mode, 0U) : sem_open(name.c_str(), 0);
    }
    if (sem == SEM_FAILED) {
        return -1;
    }
    // A real descriptor, so that close, fork and descriptor numbering behave as for files.
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int saved = errno;
        sem_close(sem);
        errno = saved;
        return -1;
    }
    handles.push_back(handle{fd, sem, flags & O_ACCMODE, path});
    return fd;
}

ssize_t read(int fd, void *buf, size_t len) {
    handle *h = findhandle(fd);
    if (h == nullptr) {
        return ::read(fd, buf, len);
    }
    if (len == 0) {
        return 0;
    }
    switch (planned(call::read, h->path)) {
    case misbehaviour::fail:
        errno = EIO;
        return -1;
    case misbehaviour::zero:
        return 0;
    case misbehaviour::none:
        break;
    }
    if (h->accmode == O_WRONLY) {
        errno = EBADF;
        return -1;
    }
    // sem_wait is never restarted after a signal handler, so EINTR reaches the caller.
    if (sem_wait(h->sem) != 0) {
        return -1;
    }
    static_cast<char *>(buf)[0] = 0;
    return 1;
}

ssize_t write(int fd, const void *buf, size_t len) {
    handle *h = findhandle(fd);
    if (h == nullptr) {
        return ::write(fd, buf, len);
    }
    if (len == 0) {
        return 0;
    }
    switch (planned(call::write, h->path)) {
    case misbehaviour::fail:
        errno = EIO;
        return -1;
    case misbehaviour::zero:
        return 0;
    case misbehaviour::none:
        break;
    }
    if (h->accmode == O_RDONLY) {
        errno = EBADF;
        return -1;
    }
    if (sem_post(h->sem) != 0) {
        return -1;
    }
    return 1;
}

int close(int fd) {
    handle *h = findhandle(fd);
    if (h == nullptr) {
        return ::close(fd);
    }
    misbehaviour m = planned(call::close, h->path);
    sem_t *sem = h->sem;
    handles.erase(handles.begin() + (h - handles.data()));
    int result = ::close(fd);
    int saved = errno;
    if (sem_close(sem) != 0 && result == 0) {
        return -1;
    }
    if (m == misbehaviour::fail) {
        errno = EIO;
        return -1;
    }
    errno = saved;
    return result;
}

int hold(const char *prefix) {
    if (!issem(prefix)) {
        errno = EINVAL;
        return -1;
    }
    std::string name;
    if (!hostname(prefix, name)) {
        return -1;
    }
    std::string path = std::string(SEMDIR) + LOCKFILE + name.substr(1);
    // Read-only is enough for the lock, and lets every user share the file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EINVAL;
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int remove(const char *path) {
    if (!issem(path)) {
        return ::remove(path);
    }
    std::string name;
    if (!hostname(path, name)) {
        return -1;
    }
    if (planned(call::remove, path) == misbehaviour::fail) {
        errno = EIO;
        return -1;
    }
    return sem_unlink(name.c_str());
}

} // namespace hostsem
