// Module-level tests: the field checks and the record codecs, on a scratch image.
#include "hostsupport.h"
#include "inode.h"
#include "ochre.h"
#include "progress.h"
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A field without a terminator loses its last byte to one, and the result 1 reports that change. A
// terminator in any position, tested here at both ends, gives 0 and leaves the bytes as they were.
TEST(FieldChecks, NullString) {
    char field[32];
    memset(field, 'x', sizeof field);
    EXPECT_EQ(checknullstring(field, sizeof field), 1);
    EXPECT_EQ(field[31], '\0');
    EXPECT_EQ(field[30], 'x');

    char first[32];
    memset(first, 'x', sizeof first);
    first[0] = '\0';
    EXPECT_EQ(checknullstring(first, sizeof first), 0);
    EXPECT_EQ(first[31], 'x');

    // The last byte still belongs to the field: a scan that stopped at byte 30 would report a
    // properly terminated string.
    char last[32];
    memset(last, 'x', sizeof last);
    last[31] = '\0';
    EXPECT_EQ(checknullstring(last, sizeof last), 0);
}

TEST(FieldChecks, BadString) {
    // Both separators are replaced in place, and the result is 1 although two bytes changed: it is
    // a flag and not a count.
    char text[] = "a:b/c";
    EXPECT_EQ(checkbadstring(text), 1);
    EXPECT_STREQ(text, "a_b_c");
    char empty[] = "";
    EXPECT_EQ(checkbadstring(empty), 0);
    char clean[] = "plain.name";
    EXPECT_EQ(checkbadstring(clean), 0);
    EXPECT_STREQ(clean, "plain.name");
}

TEST(FieldChecks, ZeroedClearsEveryByte) {
    unsigned char area[472] = {};
    area[3] = 7;
    area[400] = 0xFF;
    // The result tells what the area held before the call, so the second call on the same area
    // gives 0, as does an area of length zero.
    EXPECT_EQ(checkzeroed(area, sizeof area), 1);
    EXPECT_EQ(area[3], 0);
    EXPECT_EQ(area[400], 0) << "must not stop at the first non-zero byte";
    EXPECT_EQ(checkzeroed(area, sizeof area), 0);
    EXPECT_EQ(checkzeroed(area, 0), 0);
}

TEST(Utilities, UniqueIdCountsFromZero) {
    // The counter outlives a single test, so without the reset the expected numbers would depend
    // on what ran earlier in the process.
    utils_reset();
    EXPECT_EQ(uniqueid(), 0u);
    EXPECT_EQ(uniqueid(), 1u);
}

TEST(Utilities, ReallocIgnoresOldSize) {
    auto *p = static_cast<char *>(domalloc(4));
    memcpy(p, "abc", 4);
    // The old size is absurd on purpose: copying by it would read far beyond the four bytes
    // allocated.
    p = static_cast<char *>(dorealloc(p, 123456789, 64));
    EXPECT_STREQ(p, "abc");
    free(p);
}

TEST(Utilities, ShownEscapesControlBytes) {
    // The literal is split after \x01 because a hex escape swallows every hex digit that follows,
    // and "\x01b" would be a single character. A control byte prints as a caret and the byte with
    // bit 0x40 flipped: 0x01 gives ^A, 0x1b gives ^[ and 0x7f gives ^?. Bytes from 0x80 up, such
    // as 0xe9 here, pass through unchanged.
    EXPECT_EQ(shown("a\x01"
                    "b\x1b[c\x7f\xe9"),
              "a^Ab^[[c^?\xe9");
    EXPECT_EQ(shown("abcdef", 3), "abc");
}

TEST(Invariants, StopTheProgramWithTheCondition) {
    // The failing statement runs in a child process, so the test program survives it. The pattern
    // is a regular expression, hence the escaped plus sign.
    EXPECT_DEATH(OCHRE_ASSERT(1 + 1 == 3), "invariant '1 \\+ 1 == 3' failed at .*units_test.cpp");
}

// Gives each test its own zeroed image of 16 blocks, opened through the checker's disk layer.
// rawblock() and putraw() bypass the codecs, so that a wrong byte order cannot cancel itself out
// between a read and a write.
class Codecs : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/codecs.XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path = tmpl;
        std::vector<unsigned char> zero(16 * 512, 0);
        ASSERT_EQ(write(fd, zero.data(), zero.size()), static_cast<ssize_t>(zero.size()));
        close(fd);
        ochre_reset();
        opendisk(path.c_str());
    }
    void TearDown() override {
        closedisk();
        unlink(path.c_str());
    }
    std::vector<unsigned char> rawblock(uint32_t block) {
        std::vector<unsigned char> b(512);
        diskread(b.data(), block);
        return b;
    }
    // Replaces the whole block: bytes after the given ones become zero. At most 512 bytes may be
    // passed, the size of the buffer.
    void putraw(uint32_t block, const std::vector<unsigned char> &bytes) {
        std::vector<unsigned char> b(512, 0);
        std::copy(bytes.begin(), bytes.end(), b.begin());
        diskwrite(b.data(), block);
    }
    std::string path;
};

TEST_F(Codecs, SuperblockMagicIsBigEndian) {
    // Bytes 4 to 7 hold 00 00 10 01, which is 0x1001 or 4097.
    putraw(0, {0xAB, 0xAD, 0xF0, 0x01, 0x00, 0x00, 0x10, 0x01});
    ochre_superblock sb;
    ochre_readsb(0, &sb);
    EXPECT_EQ(sb.sb_magic, OCHRE_MAGIC);
    EXPECT_EQ(sb.sb_nblocks, 4097u);
    // The same four magic bytes in reverse must not match, as they would if a little-endian host
    // read them without swapping.
    putraw(0, {0x01, 0xF0, 0xAD, 0xAB});
    ochre_readsb(0, &sb);
    EXPECT_NE(sb.sb_magic, OCHRE_MAGIC);
}

TEST_F(Codecs, InodeFieldsAndRestoredRecord) {
    // The size 02 40 is 2 * 256 + 64 = 576. Type and link count take two bytes each, so the first
    // direct pointer starts at byte 8.
    putraw(5, {0, 0, 0x02, 0x40, 0x00, 0x02, 0x00, 0x03, 0, 0, 0, 9});
    ochre_inode in;
    ochre_readinode(5, &in);
    EXPECT_EQ(in.oi_size, 576u);
    EXPECT_EQ(in.oi_type, OCHRE_TYPE_DIR);
    EXPECT_EQ(in.oi_linkcount, 3);
    EXPECT_EQ(in.oi_direct[0], 9u);

    // Without the 16-bit swap, a little-endian host would read these bytes as 2, the directory
    // type.
    putraw(6, {0, 0, 0, 0, 0x02, 0x00});
    ochre_readinode(6, &in);
    EXPECT_EQ(in.oi_type, 512) << "bytes 02 00 are type 512";

    ochre_inode w{};
    w.oi_size = 0x01020304;
    w.oi_type = OCHRE_TYPE_FILE;
    w.oi_linkcount = 0x0506;
    for (uint32_t i = 0; i < OCHRE_NDIRECT; i++) {
        w.oi_direct[i] = 0x10000000u + i;
    }
    w.oi_indirect = 0xA0B0C0D0;
    w.oi_waste[439] = 'w';
    ochre_inode copy = w;
    ochre_writeinode(7, &w);
    EXPECT_EQ(memcmp(&w, &copy, sizeof w), 0) << "the caller's record must be restored";
    auto raw = rawblock(7);
    const std::vector<unsigned char> head = {1, 2, 3, 4, 0, 1, 5, 6, 0x10, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), raw.begin()));
    // Direct pointer 14 starts at byte 8 + 4 * 14 = 64 and has its low byte at 67. The indirect
    // pointer follows at 68 to 71, and the waste area from 72, so that its index 439 is the
    // block's last byte, 511.
    EXPECT_EQ(raw[8 + 4 * 14 + 3], 14);
    EXPECT_EQ(raw[68], 0xA0);
    EXPECT_EQ(raw[71], 0xD0);
    EXPECT_EQ(raw[511], 'w');
}

TEST_F(Codecs, SuperblockAndIndirectWritesRestoreTheRecord) {
    ochre_superblock sb{};
    sb.sb_magic = OCHRE_MAGIC;
    sb.sb_nblocks = 16;
    strcpy(sb.sb_volname, "vol");
    ochre_superblock sbcopy = sb;
    ochre_writesb(0, &sb);
    EXPECT_EQ(memcmp(&sb, &sbcopy, sizeof sb), 0);
    auto raw = rawblock(0);
    EXPECT_EQ(raw[0], 0xAB);
    // The block count fills bytes 4 to 7, so a big-endian 16 shows in byte 7. The name after it is
    // text and keeps its byte order.
    EXPECT_EQ(raw[7], 16);
    EXPECT_EQ(raw[8], 'v');

    ochre_indirect ind{};
    ind.ptrs[0] = 1;
    // The last pointer sits at byte 127 * 4 = 508, so a conversion loop that ends one short shows
    // here.
    ind.ptrs[127] = 0x11223344;
    ochre_indirect indcopy = ind;
    ochre_writeindirect(9, &ind);
    EXPECT_EQ(memcmp(&ind, &indcopy, sizeof ind), 0);
    raw = rawblock(9);
    EXPECT_EQ(raw[3], 1);
    EXPECT_EQ(raw[508], 0x11);
    EXPECT_EQ(raw[511], 0x44);
    ochre_indirect back;
    ochre_readindirect(9, &back);
    EXPECT_EQ(back.ptrs[127], 0x11223344u);
}

TEST_F(Codecs, BitmapBlocksAreIndexedFromBlockTwoAndNeverSwapped) {
    ochre_freemapblock fm{};
    fm.bits[0] = 0x01; // with two bitmap blocks, bit 0 of the second stands for block 4096
    fm.bits[1] = 0x80;
    // Index 1 lands in disk block 2 + 1 = 3. Swapping the bytes as a number would move 0x01 away
    // from the front.
    ochre_writefreemapblock(1, &fm);
    auto raw = rawblock(3);
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_EQ(raw[1], 0x80);
    putraw(2, {0xDE, 0xAD});
    ochre_readfreemapblock(0, &fm);
    EXPECT_EQ(fm.bits[0], 0xDE);
    EXPECT_EQ(fm.bits[1], 0xAD);
}

TEST(DirectorySort, EmptySlotsLastAndEqualNamesKeepTheirOrder) {
    ochre_direntry e[6] = {};
    auto set = [&](int i, uint32_t ino, const char *name) {
        e[i].od_ino = ino;
        strcpy(e[i].od_name, name);
    };
    set(0, 0, "");
    set(1, 7, "b");
    set(2, 8, "a");
    set(3, 0, "zz"); // empty by its number, whatever its name
    set(4, 9, "b");
    set(5, 10, "B");
    int32_t idx[6];
    ochredir_sort(e, 6, idx);
    // The result lists slot numbers. Names compare by byte value, so "B" in slot 5 precedes "a" in
    // slot 2; the two "b" entries follow in slot order, 1 before 4.
    EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{5, 2, 1, 4}));
    // The order among empty slots is left open, so either one passes.
    EXPECT_TRUE((idx[4] == 0 && idx[5] == 3) || (idx[4] == 3 && idx[5] == 0));
    ochredir_sort(e, 0, idx);
}

TEST(DirectoryTryAdd, FillsTheLowestEmptySlot) {
    ochre_direntry e[8] = {};
    for (int i = 0; i < 8; i++) {
        e[i].od_ino = 100 + i;
    }
    // A full directory gives -1, and so does a count of zero or less, without an entry being
    // touched.
    EXPECT_EQ(ochredir_tryadd(e, 8, ".", 1), -1);
    EXPECT_EQ(ochredir_tryadd(e, 0, ".", 1), -1);
    EXPECT_EQ(ochredir_tryadd(e, -3, ".", 1), -1);
    e[5].od_ino = 0;
    // Slots 2 and 5 are now both free, and the lower one must be taken although it was freed
    // later.
    e[2].od_ino = 0;
    memset(e[2].od_name, 'q', sizeof e[2].od_name);
    EXPECT_EQ(ochredir_tryadd(e, 8, "..", 4), 0);
    EXPECT_EQ(e[2].od_ino, 4u);
    EXPECT_STREQ(e[2].od_name, "..");
    EXPECT_EQ(e[2].od_name[3], 'q') << "bytes after the terminator keep what they held";
    // With its terminator, a name of 59 characters takes 60 bytes, the most that is accepted; one
    // more character trips the invariant.
    std::string longest(59, 'n');
    EXPECT_EQ(ochredir_tryadd(e, 8, longest.c_str(), 5), 0);
    EXPECT_EQ(e[5].od_ino, 5u);
    // Frees the slot again, so that the name's length is what stops the call and not a full
    // directory.
    e[5].od_ino = 0;
    std::string toolong(60, 'n');
    EXPECT_DEATH(ochredir_tryadd(e, 8, toolong.c_str(), 5), "invariant");
}

} // namespace

namespace progresstest {
struct Seen {
    int phase;
    uint64_t current, max;
    bool operator==(const Seen &) const = default;
};
// The sink receives no context argument, so it collects into this global, which a test must clear
// before use.
std::vector<Seen> seen;
void record(int phase, uint64_t current, uint64_t max) {
    seen.push_back({phase, current, max});
}
} // namespace progresstest

// Only a change reaches the sink. In phase 1 the count goes from 0 to 2, then 2 + 5 is cut to 3,
// and the next advance is silent because the maximum is reached. Phase 2 has a maximum of 0 and
// reports just its start. Advances made before the sink is set or after it is removed leave no
// entry.
TEST(Progress, SilentWithoutSinkAndClampedAtTheMaximum) {
    using progresstest::Seen;
    progresstest::seen.clear();
    progress_phase(1, 5);
    progress_advance(1);
    EXPECT_FALSE(progress_active());
    progress_setsink(progresstest::record);
    EXPECT_TRUE(progress_active());
    progress_phase(1, 3);
    progress_advance(2);
    progress_advance(5); // a damaged volume claims more than its bitmap shows
    progress_advance(1);
    progress_phase(2, 0);
    progress_advance(1);
    progress_phase(3, 2);
    progress_advance(1);
    progress_setsink(nullptr);
    progress_advance(1);
    EXPECT_EQ(
        progresstest::seen,
        (std::vector<Seen>{{1, 0, 3}, {1, 2, 3}, {1, 3, 3}, {2, 0, 0}, {3, 0, 2}, {3, 1, 2}}));
}
