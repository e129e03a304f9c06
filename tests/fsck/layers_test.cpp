// The fsck front end's device layers over an in-memory device: the undo log (what it saves,
// when it is durable, how it judges and restores an image, how it batches) and the stop on
// request.
#include "stopdev.h"
#include "undolog.h"

#include "kit_tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// The test double of fsync, for the whole test program: a test sees the moment the undo file
// is made durable, or makes the call fail with the errno its hook returns.
std::function<int()> onfsync;
extern "C" int fsync(int fd) {
    if (onfsync) {
        if (int e = onfsync()) {
            errno = e;
            return -1;
        }
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

using ochre::BlockDev;
using ochre::Status;
constexpr uint32_t BS = ochre::BLOCKDEV_BLOCKSIZE;

// A device in memory whose contents a test can see; `beforewrite` runs before each write.
struct MemState {
    std::vector<unsigned char> bytes;
    int writes = 0;
    bool closed = false;
    std::function<void(uint32_t)> beforewrite;
};

class MemDev final : public BlockDev {
  public:
    explicit MemDev(MemState *s) : s_(s) {}
    const std::string &path() const override { return name_; }
    uint32_t blocks() const override { return static_cast<uint32_t>(s_->bytes.size() / BS); }
    bool writable() const override { return true; }
    Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override {
        if (block >= blocks()) {
            return {EINVAL, "mem: block past the end"};
        }
        memcpy(buf, s_->bytes.data() + uint64_t{block} * BS + offset, len);
        return {};
    }
    Status write(uint32_t block, const void *buf) override {
        if (block >= blocks()) {
            return {EINVAL, "mem: block past the end"};
        }
        if (s_->beforewrite) {
            s_->beforewrite(block);
        }
        memcpy(s_->bytes.data() + uint64_t{block} * BS, buf, BS);
        s_->writes++;
        return {};
    }
    Status flush() override { return {}; }
    Status close() override {
        s_->closed = true;
        return {};
    }

  private:
    MemState *s_;
    std::string name_ = "mem.img";
};

std::vector<unsigned char> pattern(uint32_t blocks) {
    std::vector<unsigned char> v(size_t{blocks} * BS);
    for (size_t i = 0; i < v.size(); i++) {
        v[i] = static_cast<unsigned char>(i * 7 + i / 512);
    }
    return v;
}

std::vector<unsigned char> filled(unsigned char c) {
    return std::vector<unsigned char>(BS, c);
}

class UndoLog : public ::testing::Test {
  protected:
    kit::TempDir tmp;
    std::string undo = tmp.file("run.undo");
    MemState image;
    std::vector<unsigned char> original = pattern(16);

    void SetUp() override { image.bytes = original; }

    std::unique_ptr<BlockDev> logged() {
        std::unique_ptr<BlockDev> dev;
        Status st = ochre::undolog_create(undo.c_str(), std::make_unique<MemDev>(&image), &dev);
        EXPECT_TRUE(st.ok()) << st.message;
        return dev;
    }
    ochre::UndoLog readlog() {
        ochre::UndoLog log;
        Status st = ochre::undolog_read(undo.c_str(), &log);
        EXPECT_TRUE(st.ok()) << st.message;
        return log;
    }
    // Judges and restores the image as ochre-undo does.
    void restore(const ochre::UndoLog &log) {
        MemDev dev(&image);
        std::string why;
        bool restored = true;
        ASSERT_TRUE(ochre::undolog_matches(log, dev, &why, &restored)) << why;
        EXPECT_FALSE(restored);
        Status st = ochre::undolog_restore(log, dev);
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_EQ(image.bytes, original);
        ASSERT_TRUE(ochre::undolog_matches(log, dev, &why, &restored)) << why;
        EXPECT_TRUE(restored) << "a second restore finds the old contents and is a no-op";
    }
};

TEST_F(UndoLog, SavesEachBlockOnceAndRestoresTheOriginal) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(3, filled(0xA1).data()).ok());
    ASSERT_TRUE(dev->write(9, filled(0xA2).data()).ok());
    ASSERT_TRUE(dev->write(3, filled(0xA3).data()).ok());
    ASSERT_TRUE(dev->close().ok());
    EXPECT_TRUE(image.closed);
    EXPECT_EQ(image.writes, 3);

    ochre::UndoLog log = readlog();
    EXPECT_TRUE(log.complete);
    EXPECT_EQ(log.imageblocks, 16u);
    ASSERT_EQ(log.blocks.size(), 2u);
    EXPECT_EQ(log.blocks[0].block, 3u);
    EXPECT_EQ(log.blocks[0].writes.size(), 2u);
    EXPECT_EQ(log.blocks[1].block, 9u);
    restore(log);
}

TEST_F(UndoLog, OldContentsAreInTheFileBeforeTheImageChanges) {
    auto dev = logged();
    image.beforewrite = [&](uint32_t block) {
        ochre::UndoLog log = readlog();
        bool found = false;
        for (const auto &b : log.blocks) {
            found = found || b.block == block;
        }
        EXPECT_TRUE(found) << "block " << block << " written before it was saved";
    };
    for (uint32_t b : {5u, 0u, 15u, 5u}) {
        ASSERT_TRUE(dev->write(b, filled(static_cast<unsigned char>(b)).data()).ok());
    }
    EXPECT_EQ(image.writes, 4);
}

TEST_F(UndoLog, AnInterruptedRunStillRestores) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(1, filled(1).data()).ok());
    ASSERT_TRUE(dev->write(2, filled(2).data()).ok());
    ASSERT_TRUE(dev->write(1, filled(3).data()).ok());
    dev.reset(); // the run ends without closing: no DONE record
    ochre::UndoLog log = readlog();
    EXPECT_FALSE(log.complete);
    EXPECT_TRUE(log.endrecorded) << "an interrupted run is told from a log cut off";
    EXPECT_EQ(log.blocks.size(), 2u);
    restore(log);
}

TEST_F(UndoLog, AStopBetweenSavingAndWritingStillMatches) {
    // The image never got the write whose old contents were saved last.
    auto dev = logged();
    ASSERT_TRUE(dev->write(4, filled(4).data()).ok());
    std::vector<unsigned char> before = image.bytes;
    ASSERT_TRUE(dev->write(7, filled(7).data()).ok());
    dev.reset();
    image.bytes = before;
    restore(readlog());
}

TEST_F(UndoLog, ATornLastRecordEndsTheLogAndDamageBeforeItIsAnError) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(1, filled(1).data()).ok());
    ASSERT_TRUE(dev->write(2, filled(2).data()).ok());
    dev.reset();
    struct stat st;
    ASSERT_EQ(stat(undo.c_str(), &st), 0);
    // Block 2's records are the last 24 + 512 + 24 bytes; cut into its saved contents.
    ASSERT_EQ(truncate(undo.c_str(), st.st_size - 24 - 100), 0);
    ochre::UndoLog log = readlog();
    ASSERT_EQ(log.blocks.size(), 1u);
    EXPECT_EQ(log.blocks[0].block, 1u);

    int fd = open(undo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "X", 1, 512 + 30), 1); // inside block 1's saved contents
    close(fd);
    Status bad = ochre::undolog_read(undo.c_str(), &log);
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.message.find("corrupt undo file"), std::string::npos) << bad.message;
}

// A finished run's log cut off anywhere is refused, not read as an interrupted run's: the
// header records the length of the whole log.
TEST_F(UndoLog, AFinishedRunsLogCutOffAnywhereIsRefused) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(1, filled(1).data()).ok());
    ASSERT_TRUE(dev->write(2, filled(2).data()).ok());
    ASSERT_TRUE(dev->write(1, filled(3).data()).ok());
    ASSERT_TRUE(dev->close().ok());
    ochre::UndoLog whole = readlog();
    EXPECT_TRUE(whole.complete);
    std::string bytes;
    {
        std::ifstream in(undo, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t size = bytes.size();
    ASSERT_EQ(size, 512u + 2 * (24 + 512 + 24) + 24 + 24);
    // Inside the header; after it; inside and after a saved block; before and inside DONE.
    for (size_t cut : {size_t{300}, size_t{512}, size_t{512 + 24 + 100}, size_t{512 + 560},
                       size - 24, size - 1}) {
        SCOPED_TRACE("cut at byte " + std::to_string(cut));
        std::ofstream(undo, std::ios::binary | std::ios::trunc) << bytes.substr(0, cut);
        ochre::UndoLog log;
        Status bad = ochre::undolog_read(undo.c_str(), &log);
        EXPECT_EQ(bad.error, EINVAL);
        EXPECT_EQ(bad.message, cut < 512 ? undo + ": not an undo file"
                                         : undo + ": undo file cut off: it holds " +
                                               std::to_string(cut) + " of the " +
                                               std::to_string(size) + " bytes that its run logged");
    }
}

// The length is written after DONE is durable: a crash that tears its write leaves a log
// that DONE still ends. An undo file of the first version has no length, so a log of it
// without DONE may be cut off, and says so.
TEST_F(UndoLog, ATornLengthAndTheFirstVersionFallBackOnDone) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(4, filled(4).data()).ok());
    ASSERT_TRUE(dev->close().ok());
    int fd = open(undo.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char header[512];
    ASSERT_EQ(pread(fd, header, sizeof header, 0), 512);
    header[456 + 6] ^= 0x40; // the length, its check no longer matching
    ASSERT_EQ(pwrite(fd, header, sizeof header, 0), 512);
    ochre::UndoLog torn = readlog();
    EXPECT_TRUE(torn.complete);
    EXPECT_TRUE(torn.endrecorded);

    // The first version: no length field, the digest over the header as it stands.
    memset(header + 456, 0, 20);
    header[16] = 1;
    uint64_t digest = ochre::undolog_digest(header, 504);
    for (int i = 0; i < 8; i++) {
        header[504 + i] = static_cast<unsigned char>(digest >> (8 * i));
    }
    ASSERT_EQ(pwrite(fd, header, sizeof header, 0), 512);
    close(fd);
    ochre::UndoLog first = readlog();
    EXPECT_TRUE(first.complete);
    EXPECT_FALSE(first.endrecorded);
    struct stat st;
    ASSERT_EQ(stat(undo.c_str(), &st), 0);
    ASSERT_EQ(truncate(undo.c_str(), st.st_size - 24), 0);
    ochre::UndoLog cut = readlog();
    EXPECT_FALSE(cut.complete);
    EXPECT_FALSE(cut.endrecorded);
    restore(cut);
}

TEST_F(UndoLog, RefusesAChangedOrDifferentImage) {
    auto dev = logged();
    ASSERT_TRUE(dev->write(6, filled(6).data()).ok());
    ASSERT_TRUE(dev->close().ok());
    ochre::UndoLog log = readlog();
    std::string why;
    bool restored;

    image.bytes[6 * BS + 10] ^= 1;
    MemDev changed(&image);
    EXPECT_FALSE(ochre::undolog_matches(log, changed, &why, &restored));
    EXPECT_NE(why.find("block 6 holds contents that the repair did not leave there"),
              std::string::npos)
        << why;

    MemState other;
    other.bytes = pattern(17);
    MemDev bigger(&other);
    EXPECT_FALSE(ochre::undolog_matches(log, bigger, &why, &restored));
    EXPECT_NE(why.find("has 17 blocks; the undo file belongs to an image of 16 blocks"),
              std::string::npos)
        << why;
}

TEST_F(UndoLog, NeverOverwritesAnExistingFileOrReadsAForeignOne) {
    int fd = open(undo.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not an undo file", 16), 16);
    close(fd);
    std::unique_ptr<BlockDev> dev;
    Status st = ochre::undolog_create(undo.c_str(), std::make_unique<MemDev>(&image), &dev);
    EXPECT_EQ(st.error, EEXIST) << st.message;
    EXPECT_NE(st.message.find("run.undo: cannot create undo file"), std::string::npos);
    ochre::UndoLog log;
    st = ochre::undolog_read(undo.c_str(), &log);
    EXPECT_EQ(st.message, undo + ": not an undo file");
}

std::string readbytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The layer with batches of writes, every fsync of its undo file seen: durable is the file as
// the last fsync left it, the least a crash can leave.
class BatchedUndoLog : public UndoLog {
  protected:
    std::string durable;
    int fsyncs = 0;

    void SetUp() override {
        UndoLog::SetUp();
        onfsync = [this] {
            durable = readbytes(undo);
            fsyncs++;
            return 0;
        };
    }
    void TearDown() override { onfsync = nullptr; }

    std::unique_ptr<BlockDev> batched(uint32_t batch) {
        std::unique_ptr<BlockDev> dev;
        Status st =
            ochre::undolog_create(undo.c_str(), std::make_unique<MemDev>(&image), &dev, batch);
        EXPECT_TRUE(st.ok()) << st.message;
        fsyncs = 0;
        return dev;
    }
    // Reads an undo file holding bytes, as ochre-undo would after a crash left them.
    Status parse(const std::string &bytes, ochre::UndoLog *log) {
        std::string copy = tmp.file("crashed.undo");
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << bytes;
        return ochre::undolog_read(copy.c_str(), log);
    }
    // ochre-undo with the undo file bytes over a copy of the image as it is: it is accepted
    // without -f and gives the original back.
    void restoresexactly(const std::string &bytes, const std::vector<unsigned char> &now) {
        ochre::UndoLog log;
        Status st = parse(bytes, &log);
        ASSERT_TRUE(st.ok()) << st.message;
        MemState crashed;
        crashed.bytes = now;
        MemDev dev(&crashed);
        std::string why;
        bool restored;
        ASSERT_TRUE(ochre::undolog_matches(log, dev, &why, &restored)) << why;
        st = ochre::undolog_restore(log, dev);
        ASSERT_TRUE(st.ok()) << st.message;
        EXPECT_TRUE(crashed.bytes == original);
    }
};

const ochre::UndoBlock *findblock(const ochre::UndoLog &log, uint32_t block) {
    for (const ochre::UndoBlock &b : log.blocks) {
        if (b.block == block) {
            return &b;
        }
    }
    return nullptr;
}

// Forty writes, first writes and rewrites mixed: seven blocks, then seven others, so that a
// batch of eight rewrites a block it holds.
uint32_t blockofwrite(int i) {
    return static_cast<uint32_t>(i * 5 % 7 + 2 + i / 20 * 7);
}
constexpr int WRITES = 40;

TEST_F(BatchedUndoLog, NoWriteReachesTheImageBeforeItsRecordsAreDurable) {
    auto dev = batched(8);
    std::vector<uint32_t> reached;
    std::map<uint32_t, size_t> reachedof;
    image.beforewrite = [&](uint32_t block) {
        reached.push_back(block);
        ochre::UndoLog log;
        Status st = parse(durable, &log);
        ASSERT_TRUE(st.ok()) << st.message;
        const ochre::UndoBlock *b = findblock(log, block);
        ASSERT_NE(b, nullptr) << "block " << block
                              << " written before its old contents were durable";
        EXPECT_GE(b->writes.size(), ++reachedof[block])
            << "a write of block " << block << " reached the image before its record was durable";
    };
    std::vector<uint32_t> calls;
    for (int i = 0; i < WRITES; i++) {
        calls.push_back(blockofwrite(i));
        ASSERT_TRUE(dev->write(calls.back(), filled(static_cast<unsigned char>(i)).data()).ok());
    }
    EXPECT_LT(image.writes, WRITES) << "no write was held";
    EXPECT_LT(fsyncs, WRITES / 3) << "the records were not made durable in batches";
    ASSERT_TRUE(dev->flush().ok());
    image.beforewrite = nullptr;
    EXPECT_EQ(reached, calls) << "the image gets every write, in the order they came";
    for (int i = 0; i < WRITES; i++) {
        uint32_t b = blockofwrite(i);
        bool last = true;
        for (int j = i + 1; j < WRITES; j++) {
            last = last && blockofwrite(j) != b;
        }
        if (last) {
            EXPECT_EQ(image.bytes[b * BS], static_cast<unsigned char>(i)) << "block " << b;
        }
    }
    ASSERT_TRUE(dev->close().ok());
    restore(readlog());
}

// Whole and partial reads, of blocks held, written or never written, return what a device
// without the log would hold after the same writes.
TEST_F(BatchedUndoLog, ReadsSeeHeldWrites) {
    auto dev = batched(16);
    std::vector<unsigned char> model = original;
    bool sawheld = false;
    for (int i = 0; i < WRITES; i++) {
        uint32_t b = blockofwrite(i);
        std::vector<unsigned char> data = pattern(1);
        data[0] = static_cast<unsigned char>(i);
        data[BS - 1] = static_cast<unsigned char>(i + 1);
        ASSERT_TRUE(dev->write(b, data.data()).ok());
        memcpy(model.data() + b * BS, data.data(), BS);
        sawheld = sawheld || image.bytes != model;
        for (uint32_t k = 0; k < 16; k++) {
            unsigned char buf[BS];
            ASSERT_TRUE(dev->read(k, buf, 0, BS).ok());
            ASSERT_EQ(memcmp(buf, model.data() + k * BS, BS), 0)
                << "block " << k << ", write " << i;
            ASSERT_TRUE(dev->read(k, buf, BS - 3, 3).ok());
            ASSERT_EQ(memcmp(buf, model.data() + k * BS + BS - 3, 3), 0) << "block " << k;
        }
    }
    EXPECT_TRUE(sawheld) << "no write was held";
    dev.reset();
    EXPECT_TRUE(image.bytes == model) << "destroyed without close(), the layer drops writes";
}

// A crash before each write reaches the image and at each fsync: the undo file as durable as
// it had been made, as far as it had been written, or torn in between, restores the image as
// it is to the original without -f.
TEST_F(BatchedUndoLog, ACrashAtAnyPointRestoresExactly) {
    struct Crash {
        std::string durable, written;
        std::vector<unsigned char> image;
    };
    std::vector<Crash> crashes;
    auto crash = [&] { crashes.push_back({durable, readbytes(undo), image.bytes}); };
    auto dev = batched(4);
    image.beforewrite = [&](uint32_t) { crash(); };
    onfsync = [&] {
        crash();
        durable = readbytes(undo);
        return 0;
    };
    for (int i = 0; i < WRITES; i++) {
        ASSERT_TRUE(dev->write(blockofwrite(i), filled(static_cast<unsigned char>(i)).data()).ok());
    }
    ASSERT_TRUE(dev->close().ok());
    crash();
    image.beforewrite = nullptr;
    ASSERT_GT(crashes.size(), size_t{WRITES});
    for (size_t k = 0; k < crashes.size(); k++) {
        SCOPED_TRACE("crash " + std::to_string(k));
        const Crash &c = crashes[k];
        ASSERT_LE(c.durable.size(), c.written.size());
        size_t torn = (c.durable.size() + c.written.size()) / 2;
        for (const std::string &log : {c.durable, c.written, c.written.substr(0, torn)}) {
            restoresexactly(log, c.image);
        }
    }
}

// An undo file that cannot be made durable stops every write still held from reaching the
// image, and every write after it.
TEST_F(BatchedUndoLog, AFailedFsyncKeepsTheHeldWritesFromTheImage) {
    auto dev = batched(8);
    ASSERT_TRUE(dev->write(1, filled(1).data()).ok()); // the first batch is one write
    ASSERT_TRUE(dev->write(2, filled(2).data()).ok());
    onfsync = [] { return EIO; };
    Status st = dev->write(3, filled(3).data());
    EXPECT_EQ(st.error, EIO);
    EXPECT_EQ(st.message,
              undo + ": cannot save 2 writes: flush of the undo file failed: " + strerror(EIO));
    onfsync = nullptr;
    EXPECT_EQ(dev->write(4, filled(4).data()).message, st.message);
    EXPECT_EQ(dev->flush().message, st.message);
    EXPECT_EQ(dev->close().message, st.message);
    EXPECT_EQ(image.writes, 1);
    std::vector<unsigned char> now = image.bytes;
    dev.reset();
    EXPECT_TRUE(image.bytes == now) << "a held write reached the image after the failure";
    restoresexactly(readbytes(undo), now);
}

volatile sig_atomic_t stoprequested;
int stops;
void onstop(BlockDev &) {
    stops++;
}

TEST(StopDev, StopsBeforeAReadAndAfterAWholeWrite) {
    MemState image;
    image.bytes = pattern(4);
    stoprequested = 0;
    stops = 0;
    auto dev = ochre::stopdev_wrap(std::make_unique<MemDev>(&image), &stoprequested, onstop);
    unsigned char buf[BS];
    EXPECT_TRUE(dev->read(0, buf, 0, BS).ok());
    image.beforewrite = [](uint32_t) { stoprequested = 1; }; // the signal comes mid-write
    Status st = dev->write(2, filled(9).data());
    EXPECT_EQ(st.error, ECANCELED);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(image.bytes[2 * BS], 9) << "the write in progress is finished";
    EXPECT_EQ(dev->read(1, buf, 0, BS).error, ECANCELED);
    EXPECT_EQ(stops, 2);
}

} // namespace
