// The undo log's file format and the device layer that writes it.
#include "undolog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace ochre {

namespace {

constexpr uint32_t BS = BLOCKDEV_BLOCKSIZE;
constexpr char MAGIC[16] = "ochre undo log\n";
constexpr uint32_t VERSION = 2; // 1 has no end field; it is still read
constexpr uint32_t HEADER_SIZE = 512;
constexpr uint32_t PATH_FIELD = 400;
constexpr uint32_t SB_FIELD = 440; // 1 and the digest of block 0 when the run began
// 1, the length of the whole log and a check of both, written once the run's DONE record is
// durable. It lies outside the header's digest, so a write of it torn by a crash leaves the
// header whole and only loses the field, and a completed log cut off anywhere is known.
constexpr uint32_t END_FIELD = 456;
constexpr uint32_t END_SIZE = 20;
constexpr uint32_t HEAD_SIZE = 24; // kind, block, value, check

enum : uint32_t { REC_SAVED = 1, REC_WROTE = 2, REC_DONE = 3 };

// The file's integers are little-endian, whatever the host.
void put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
void put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}
uint32_t get32(const unsigned char *p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) {
        v = v << 8 | p[i];
    }
    return v;
}
uint64_t get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) {
        v = v << 8 | p[i];
    }
    return v;
}

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t digestmore(uint64_t h, const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; i++) {
        h = (h ^ p[i]) * FNV_PRIME;
    }
    return h;
}

// The header's digest covers its first 504 bytes, the end field taken as zeros: the field is
// written after the header, which is never rewritten.
uint64_t headerdigest(const unsigned char *header) {
    unsigned char copy[HEADER_SIZE - 8];
    memcpy(copy, header, sizeof copy);
    memset(copy + END_FIELD, 0, END_SIZE);
    return digestmore(FNV_OFFSET, copy, sizeof copy);
}

// The length of a finished run's log from the end field, or 0 when the field is not set.
uint64_t loggedlength(const unsigned char *header) {
    const unsigned char *f = header + END_FIELD;
    bool set = get32(f) == 1 && get64(f + 12) == digestmore(FNV_OFFSET, f, 12);
    return set ? get64(f + 4) : 0;
}

// A record's check covers its first 16 bytes and the contents that follow it.
uint64_t recordcheck(const unsigned char *head, const unsigned char *data) {
    uint64_t h = digestmore(FNV_OFFSET, head, 16);
    return data != nullptr ? digestmore(h, data, BS) : h;
}

void appendrecord(std::string &out, uint32_t kind, uint32_t block, uint64_t value,
                  const unsigned char *data) {
    unsigned char head[HEAD_SIZE];
    put32(head, kind);
    put32(head + 4, block);
    put64(head + 8, value);
    put64(head + 16, recordcheck(head, data));
    out.append(reinterpret_cast<const char *>(head), HEAD_SIZE);
    if (data != nullptr) {
        out.append(reinterpret_cast<const char *>(data), BS);
    }
}

Status fail(const std::string &path, const std::string &what, int error) {
    return {error, path + ": " + what + ": " + strerror(error)};
}

bool writeall(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads up to len bytes at off; the count read, short only at the end of the file.
ssize_t readat(int fd, void *buf, size_t len, uint64_t off) {
    size_t done = 0;
    while (done < len) {
        ssize_t n =
            pread(fd, static_cast<char *>(buf) + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes wait in memory, in the order they came, until the records that save them are
// durable: a batch of records is written to the undo file with one fsync, and only then are
// its writes passed to the image. Reads of a block with a write waiting see that write.
class UndoDev final : public BlockDev {
  public:
    UndoDev(std::unique_ptr<BlockDev> lower, int fd, std::string undopath, uint32_t batch)
        : lower_(std::move(lower)), fd_(fd), undopath_(std::move(undopath)),
          limit_(batch > 0 ? batch : 1) {}
    ~UndoDev() override {
        if (fd_ >= 0) {
            // A run that ends without closing the device still gets the writes it made, after
            // their records; there is nobody left to tell of a failure.
            (void)drain();
            ::close(fd_);
        }
    }

    const std::string &path() const override { return lower_->path(); }
    uint32_t blocks() const override { return lower_->blocks(); }
    uint64_t imageblocks() const override { return lower_->imageblocks(); }
    bool writable() const override { return lower_->writable(); }
    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        auto it = waiting_.find(block);
        if (it == waiting_.end()) {
            return lower_->read(block, buf, offset, len);
        }
        if (offset > BS || len > BS - offset) {
            return {EINVAL, path() + ": block " + std::to_string(block) + ": read past its end"};
        }
        memcpy(buf, held_[it->second].data + offset, len);
        return Status::success();
    }
    void prefetch(uint32_t block) override {
        if (!waiting_.contains(block)) {
            lower_->prefetch(block);
        }
    }

    Status write(uint32_t block, const void *buf) override {
        if (fd_ < 0) {
            return {EBADF, undopath_ + ": the undo log is closed"};
        }
        if (!broken_.ok()) {
            return broken_;
        }
        // The image still holds the old contents: nothing of this block has been written.
        if (!saved_.contains(block)) {
            unsigned char old[BS];
            Status st = lower_->read(block, old);
            if (!st.ok()) {
                return st;
            }
            appendrecord(records_, REC_SAVED, block, undolog_digest(old, BS), old);
            saved_.insert(block);
        }
        appendrecord(records_, REC_WROTE, block, undolog_digest(buf, BS), nullptr);
        held_.emplace_back();
        held_.back().block = block;
        memcpy(held_.back().data, buf, BS);
        waiting_[block] = held_.size() - 1;
        return held_.size() >= batch_ ? drain() : Status::success();
    }

    Status flush() override {
        if (fd_ >= 0) {
            // Every record in the file was made durable before its writes were passed on.
            Status st = drain();
            if (!st.ok()) {
                return st;
            }
        }
        return lower_->flush();
    }

    Status close() override {
        if (fd_ < 0) {
            return {EBADF, undopath_ + ": the undo log is closed"};
        }
        // DONE may only be logged once the image holds every write.
        Status st = drain();
        if (st.ok()) {
            st = lower_->flush();
        }
        if (!st.ok()) {
            return st;
        }
        std::string rec;
        appendrecord(rec, REC_DONE, 0, saved_.size(), nullptr);
        if (!writeall(fd_, rec.data(), rec.size())) {
            return fail(undopath_, "cannot finish the undo file", errno);
        }
        if (fsync(fd_) < 0) {
            return fail(undopath_, "flush of the undo file failed", errno);
        }
        struct stat fst;
        if (fstat(fd_, &fst) < 0) {
            return fail(undopath_, "cannot finish the undo file", errno);
        }
        unsigned char end[END_SIZE];
        put32(end, 1);
        put64(end + 4, static_cast<uint64_t>(fst.st_size));
        put64(end + 12, digestmore(FNV_OFFSET, end, 12));
        ssize_t n = pwrite(fd_, end, END_SIZE, END_FIELD);
        if (n != END_SIZE) {
            return fail(undopath_, "cannot finish the undo file", n < 0 ? errno : EIO);
        }
        if (fsync(fd_) < 0) {
            return fail(undopath_, "flush of the undo file failed", errno);
        }
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) < 0) {
            return fail(undopath_, "close of the undo file failed", errno);
        }
        return lower_->close();
    }

  private:
    struct Held {
        uint32_t block;
        unsigned char data[BS];
    };

    // Makes the waiting records durable, then passes their writes to the image in order. A
    // log that could not be written may end in a torn record, after which nothing may be
    // appended: the device refuses further writes.
    Status drain() {
        if (held_.empty()) {
            return Status::success();
        }
        if (!broken_.ok()) {
            return broken_;
        }
        std::string what = held_.size() == 1
                               ? "block " + std::to_string(held_.front().block) + ": cannot save it"
                               : "cannot save " + std::to_string(held_.size()) + " writes";
        if (!writeall(fd_, records_.data(), records_.size())) {
            broken_ = fail(undopath_, what + " in the undo file", errno);
        } else if (fsync(fd_) < 0) {
            broken_ = fail(undopath_, what + ": flush of the undo file failed", errno);
        }
        if (!broken_.ok()) {
            return broken_;
        }
        Status st;
        for (const Held &h : held_) {
            st = lower_->write(h.block, h.data);
            if (!st.ok()) {
                break;
            }
        }
        held_.clear();
        waiting_.clear();
        records_.clear();
        batch_ = batch_ < limit_ / 2 ? batch_ * 2 : limit_;
        return st;
    }

    std::unique_ptr<BlockDev> lower_;
    int fd_;
    std::string undopath_;
    std::unordered_set<uint32_t> saved_; // blocks whose SAVED record is logged or waiting
    // A batch starts at one write and doubles with each one up to limit_: a repair of a few
    // blocks writes them as it goes, as without the log, and a long one soon holds limit_.
    uint32_t limit_;
    uint32_t batch_ = 1;
    std::vector<Held> held_;                       // writes waiting for records_, in order
    std::unordered_map<uint32_t, size_t> waiting_; // block -> its last write in held_
    std::string records_;                          // the records of held_, not yet written
    Status broken_;
};

} // namespace

uint64_t undolog_digest(const void *data, size_t len) {
    return digestmore(FNV_OFFSET, data, len);
}

Status undolog_create(const char *undopath, std::unique_ptr<BlockDev> lower,
                      std::unique_ptr<BlockDev> *out, uint32_t batch) {
    std::string upath = undopath;
    // Records follow each other from the file position; the end field is written in place.
    int fd = open(undopath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(upath, "cannot create undo file", errno);
    }
    unsigned char header[HEADER_SIZE] = {};
    memcpy(header, MAGIC, sizeof MAGIC);
    put32(header + 16, VERSION);
    put32(header + 20, BS);
    put64(header + 24, lower->imageblocks());
    // The superblock names the volume: a restore also checks it when the run never wrote it.
    if (lower->blocks() > 0) {
        unsigned char sb[BS];
        Status st = lower->read(0, sb);
        if (!st.ok()) {
            ::close(fd);
            unlink(undopath);
            return st;
        }
        put32(header + SB_FIELD, 1);
        put64(header + SB_FIELD + 4, undolog_digest(sb, BS));
    }
    const std::string &image = lower->path();
    size_t plen = image.size() < PATH_FIELD ? image.size() : PATH_FIELD;
    put32(header + 32, static_cast<uint32_t>(plen));
    memcpy(header + 36, image.data(), plen);
    put64(header + HEADER_SIZE - 8, headerdigest(header));
    if (!writeall(fd, header, sizeof header) || fsync(fd) < 0) {
        int e = errno;
        ::close(fd);
        unlink(undopath);
        return fail(upath, "cannot write undo file", e);
    }
    *out = std::make_unique<UndoDev>(std::move(lower), fd, upath, batch);
    return Status::success();
}

Status undolog_read(const char *path, UndoLog *out) {
    std::string p = path;
    // O_NONBLOCK: the open of a FIFO must not wait for a writer before it is refused.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(p, "cannot open undo file", errno);
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) < 0) {
        return fail(p, "cannot examine undo file", errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return {EINVAL, p + ": not an undo file (not a regular file)"};
    }
    auto size = static_cast<uint64_t>(st.st_size);
    unsigned char header[HEADER_SIZE];
    ssize_t n = readat(fd, header, HEADER_SIZE, 0);
    if (n < 0) {
        return fail(p, "read of undo file failed", errno);
    }
    if (n != HEADER_SIZE || memcmp(header, MAGIC, sizeof MAGIC) != 0 ||
        get64(header + HEADER_SIZE - 8) != headerdigest(header)) {
        return {EINVAL, p + ": not an undo file"};
    }
    uint32_t version = get32(header + 16);
    if ((version != 1 && version != VERSION) || get32(header + 20) != BS) {
        return {EINVAL, p + ": undo file of an unknown version"};
    }
    uint64_t logged = loggedlength(header);
    if (logged > size) {
        return {EINVAL, p + ": undo file cut off: it holds " + std::to_string(size) + " of the " +
                            std::to_string(logged) + " bytes that its run logged"};
    }
    UndoLog log;
    log.path = p;
    log.endrecorded = version >= 2;
    log.imageblocks = get64(header + 24);
    log.hassuperblock = get32(header + SB_FIELD) == 1;
    log.superblock = get64(header + SB_FIELD + 4);
    std::unordered_map<uint32_t, size_t> index;
    uint64_t off = HEADER_SIZE;
    auto corrupt = [&](const char *what) {
        return Status{EINVAL,
                      p + ": corrupt undo file: " + what + " at byte " + std::to_string(off)};
    };
    while (off < size) {
        if (log.complete) {
            return corrupt("a record after the end of the run");
        }
        unsigned char head[HEAD_SIZE];
        unsigned char data[BS];
        n = readat(fd, head, HEAD_SIZE, off);
        if (n < 0) {
            return fail(p, "read of undo file failed", errno);
        }
        uint32_t kind = n == HEAD_SIZE ? get32(head) : 0;
        uint64_t reclen = HEAD_SIZE + (kind == REC_SAVED ? BS : 0);
        bool whole = n == HEAD_SIZE;
        if (whole && kind == REC_SAVED) {
            ssize_t d = readat(fd, data, BS, off + HEAD_SIZE);
            if (d < 0) {
                return fail(p, "read of undo file failed", errno);
            }
            whole = d == BS;
        }
        bool valid = whole && (kind == REC_SAVED || kind == REC_WROTE || kind == REC_DONE) &&
                     get64(head + 16) == recordcheck(head, kind == REC_SAVED ? data : nullptr);
        if (!valid) {
            // Only the last record can have been torn by a crash while it was appended.
            if (off + reclen >= size) {
                break;
            }
            return corrupt("a damaged record");
        }
        uint32_t block = get32(head + 4);
        uint64_t value = get64(head + 8);
        if (kind == REC_DONE) {
            if (value != log.blocks.size()) {
                return corrupt("a wrong count of saved blocks");
            }
            log.complete = true;
        } else if (block >= log.imageblocks) {
            return corrupt("a block past the end of the image");
        } else if (kind == REC_SAVED) {
            if (undolog_digest(data, BS) != value) {
                return corrupt("saved contents that do not match their digest");
            }
            if (!index.emplace(block, log.blocks.size()).second) {
                return corrupt("a block saved twice");
            }
            log.blocks.push_back({block, value, off + HEAD_SIZE, {}});
        } else {
            auto it = index.find(block);
            if (it == index.end()) {
                return corrupt("a write of a block that was not saved");
            }
            log.blocks[it->second].writes.push_back(value);
        }
        off += reclen;
    }
    if (logged != 0 && (!log.complete || off != logged)) {
        return corrupt("an end of the run that is not where the header puts it");
    }
    *out = std::move(log);
    return Status::success();
}

bool undolog_matches(const UndoLog &log, BlockDev &dev, std::string *why, bool *restored) {
    *restored = false;
    if (dev.imageblocks() != log.imageblocks) {
        *why = dev.path() + " has " + std::to_string(dev.imageblocks()) +
               " blocks; the undo file belongs to an image of " + std::to_string(log.imageblocks) +
               " blocks";
        return false;
    }
    bool allold = true;
    bool sbsaved = false;
    for (const UndoBlock &b : log.blocks) {
        sbsaved = sbsaved || b.block == 0;
    }
    if (log.hassuperblock && !sbsaved) {
        unsigned char sb[BS];
        Status st = dev.read(0, sb);
        if (!st.ok()) {
            *why = st.message;
            return false;
        }
        if (undolog_digest(sb, BS) != log.superblock) {
            *why = dev.path() + ": block 0 is not the superblock of the image the undo file "
                                "belongs to";
            return false;
        }
    }
    for (const UndoBlock &b : log.blocks) {
        unsigned char now[BS];
        Status st = dev.read(b.block, now);
        if (!st.ok()) {
            *why = st.message;
            return false;
        }
        uint64_t d = undolog_digest(now, BS);
        bool known = d == b.olddigest;
        allold = allold && known;
        if (!known && log.complete) {
            known = !b.writes.empty() && d == b.writes.back();
        } else if (!known) {
            for (uint64_t w : b.writes) {
                known = known || d == w;
            }
        }
        if (!known) {
            *why = dev.path() + ": block " + std::to_string(b.block) +
                   " holds contents that the repair did not leave there";
            return false;
        }
    }
    *restored = allold;
    return true;
}

Status undolog_restore(const UndoLog &log, BlockDev &dev) {
    int fd = open(log.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(log.path, "cannot open undo file", errno);
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    for (const UndoBlock &b : log.blocks) {
        unsigned char old[BS];
        ssize_t n = readat(fd, old, BS, b.offset);
        if (n < 0) {
            return fail(log.path, "read of undo file failed", errno);
        }
        if (n != BS || undolog_digest(old, BS) != b.olddigest) {
            return {EIO, log.path + ": block " + std::to_string(b.block) +
                             ": the undo file changed while it was read"};
        }
        Status st = dev.write(b.block, old);
        if (!st.ok()) {
            return st;
        }
    }
    return dev.flush();
}

} // namespace ochre
