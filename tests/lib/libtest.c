/* A program of the user's, built against the installed libochre: makes a volume, changes,
 * reads, lists and checks it, and meets the library's errors.
 *
 *   libtest WORKDIR
 */
#include <ochre/ochre.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Failed checks so far. A failed check does not stop the run; main turns a non-zero count into
   exit status 1, while a file the test itself cannot read or patch ends it with status 2. */
static int failures;

/* Evaluates cond once and goes on after a failure. The conditions contain the very library calls
   that build the volume, so the macro must stay active in every build. The do/while (0) makes it
   one statement that takes a semicolon. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "libtest.c:%d: %s\n", __LINE__, #cond);                                \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* call gives err, and a message on vol (NULL: the thread's) that names what failed. */
#define EXPECT_ERR(call, err, vol, word)                                                           \
    do {                                                                                           \
        int got_ = (call);                                                                         \
        if (got_ != (err) || strstr(ochre_errmsg(vol), (word)) == NULL) {                          \
            fprintf(stderr, "libtest.c:%d: %s gave %d (%s), message \"%s\"\n", __LINE__, #call,    \
                    got_, strerror(got_), ochre_errmsg(vol));                                      \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

/* What collect gathers during a walk. main zeroes it before a walk whose names or count it looks
   at, so that all starts as an empty string and calls at 0. */
struct names {
    char all[512];
    int calls;
    /* Number of the entry at which collect stops the walk. 0 lets it run to the end, since calls
       is at least 1 when the two are compared. */
    int stopafter;
};

static int collect(void *ctx, const char *name, uint32_t ino) {
    struct names *n = ctx;
    (void)ino;
    n->calls++;
    strcat(n->all, name);
    strcat(n->all, " ");
    return n->calls == n->stopafter ? 42 : 0;
}

/* Loads the whole file into a malloc'ed buffer that the caller frees, and returns its length. */
static long filesize(const char *path, unsigned char **bytes) {
    FILE *f = fopen(path, "rb");
    long n;
    if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) < 0) {
        perror(path);
        exit(2);
    }
    /* The seek left the position at the end, where fread would get nothing. */
    rewind(f);
    *bytes = malloc((size_t)n);
    if (*bytes == NULL || fread(*bytes, 1, (size_t)n, f) != (size_t)n) {
        perror(path);
        exit(2);
    }
    fclose(f);
    return n;
}

/* Sets the stored link count of inode ino (a big-endian 16-bit field at byte 6). */
static void setlinks(const char *path, uint32_t ino, unsigned links) {
    FILE *f = fopen(path, "r+b");
    unsigned char be[2];
    be[0] = (unsigned char)(links >> 8);
    be[1] = (unsigned char)links;
    /* The inode number serves as block number: with 512-byte blocks, inode 3 has its count at 3 *
       512 + 6 = 1542. fclose belongs to the chain because buffered bytes may reach the file only
       then. The write bypasses the library, so main calls this while it has no handle open on the
       image. */
    if (f == NULL || fseek(f, (long)ino * OCHRE_BLOCK_SIZE + 6, SEEK_SET) != 0 ||
        fwrite(be, 1, 2, f) != 2 || fclose(f) != 0) {
        perror(path);
        exit(2);
    }
}

int main(int argc, char **argv) {
    char img[4096], junk[4096];
    /* back is 100 bytes longer than data, so a read of the full buffer shows whether it stops at
       the end of the file: got must be 20000, not 20100. */
    static unsigned char data[20000], back[20000 + 100];
    ochre_vol *vol = NULL, *other = NULL;
    uint32_t docs = 0, file = 0, ino = 0;
    struct ochre_stat st;
    struct ochre_statfs fs;
    struct names names;
    size_t got = 0, i;
    int status = -1;
    unsigned char *before, *after;
    long nbefore, nafter;
    FILE *f;

    if (argc != 2) {
        fprintf(stderr, "usage: libtest WORKDIR\n");
        return 2;
    }
    snprintf(img, sizeof img, "%s/vol.img", argv[1]);
    snprintf(junk, sizeof junk, "%s/junk.img", argv[1]);
    /* i * 7 alone repeats every 256 bytes, which would make all 512-byte blocks equal. i / 512
       shifts each block by one: byte 0 is 0, byte 512 is 3585 mod 256 = 1. A block read from the
       wrong place thus shows. */
    for (i = 0; i < sizeof data; i++) {
        data[i] = (unsigned char)(i * 7 + i / 512);
    }

    /* Format refuses what the format cannot hold before it makes the image. */
    EXPECT_ERR(ochre_format(img, 2, NULL, &vol), EINVAL, NULL, "blocks");
    /* The refused call must leave vol at NULL and no image behind; the failing fopen shows the
       latter. */
    CHECK(vol == NULL && fopen(img, "rb") == NULL);
    EXPECT_ERR(ochre_format(img, 256, "a label longer than thirty-one bytes", &vol), ENAMETOOLONG,
               NULL, "");

    CHECK(ochre_format(img, 256, "test", &vol) == 0 && vol != NULL);
    CHECK(ochre_statfs(vol, &fs) == 0);
    CHECK(fs.nblocks == 256 && fs.used + fs.free == 256 && fs.block_size == 512 &&
          strcmp(fs.label, "test") == 0);

    /* A file past the direct blocks, written in two pieces, reads back whole. */
    CHECK(ochre_mkdir(vol, OCHRE_ROOT, "docs", &docs) == 0);
    CHECK(ochre_create(vol, docs, "a.txt", &file) == 0);
    CHECK(ochre_write(vol, file, 0, data, 12345) == 0);
    /* 12345 is 24 * 512 + 57, so this write starts inside a block and must keep the 57 bytes that
       the first one put there. */
    CHECK(ochre_write(vol, file, 12345, data + 12345, sizeof data - 12345) == 0);
    CHECK(ochre_lookup(vol, "/docs/a.txt", &ino) == 0 && ino == file);
    CHECK(ochre_stat(vol, file, &st) == 0);
    CHECK(st.ino == file && st.type == OCHRE_FILE && st.links == 1 && st.size == sizeof data);
    CHECK(ochre_read(vol, file, 0, back, sizeof back, &got) == 0 && got == sizeof data &&
          memcmp(back, data, sizeof data) == 0);
    /* Reading across the end is no error: of the 100 bytes asked for at 19990, the 10 up to 20000
       come back. */
    CHECK(ochre_read(vol, file, 19990, back, 100, &got) == 0 && got == 10 &&
          memcmp(back, data + 19990, 10) == 0);
    CHECK(ochre_stat(vol, docs, &st) == 0 && st.type == OCHRE_DIR && st.links == 2);

    memset(&names, 0, sizeof names);
    CHECK(ochre_readdir(vol, OCHRE_ROOT, collect, &names) == 0);
    CHECK(strcmp(names.all, ". .. docs ") == 0);
    /* A callback's non-zero value ends the walk and is the result. */
    memset(&names, 0, sizeof names);
    names.stopafter = 2;
    CHECK(ochre_readdir(vol, OCHRE_ROOT, collect, &names) == 42 && names.calls == 2);

    /* Errors, each with its message on the handle. */
    EXPECT_ERR(ochre_lookup(vol, "docs/missing", &ino), ENOENT, vol, "missing");
    EXPECT_ERR(ochre_mkdir(vol, OCHRE_ROOT, "docs", NULL), EEXIST, vol, "docs");
    EXPECT_ERR(ochre_create(vol, docs, "a.txt", NULL), EEXIST, vol, "a.txt");
    EXPECT_ERR(ochre_create(vol, docs, "a/b", NULL), EINVAL, vol, "");
    EXPECT_ERR(ochre_write(vol, file, OCHRE_FILE_MAX, data, 1), EFBIG, vol, "");
    EXPECT_ERR(ochre_unlink(vol, OCHRE_ROOT, "docs"), EISDIR, vol, "docs");
    EXPECT_ERR(ochre_rmdir(vol, OCHRE_ROOT, "docs"), ENOTEMPTY, vol, "docs");
    EXPECT_ERR(ochre_readdir(vol, file, collect, &names), ENOTDIR, vol, "");
    EXPECT_ERR(ochre_lookup(vol, NULL, &ino), EINVAL, vol, "NULL");

    /* Links, moves, truncation, removal and the label. */
    CHECK(ochre_link(vol, file, OCHRE_ROOT, "b") == 0);
    CHECK(ochre_stat(vol, file, &st) == 0 && st.links == 2);
    CHECK(ochre_rename(vol, OCHRE_ROOT, "b", docs, "c") == 0);
    /* Paths resolve from the root with or without a leading slash, and the link still leads to the
       same inode after the move. */
    CHECK(ochre_lookup(vol, "docs/c", &ino) == 0 && ino == file);
    EXPECT_ERR(ochre_lookup(vol, "b", &ino), ENOENT, vol, "b");
    CHECK(ochre_truncate(vol, file, 10) == 0);
    CHECK(ochre_read(vol, file, 0, back, sizeof back, &got) == 0 && got == 10 &&
          memcmp(back, data, 10) == 0);
    CHECK(ochre_unlink(vol, docs, "c") == 0);
    CHECK(ochre_stat(vol, file, &st) == 0 && st.links == 1);
    CHECK(ochre_mkdir(vol, docs, "empty", NULL) == 0 && ochre_rmdir(vol, docs, "empty") == 0);
    CHECK(ochre_setlabel(vol, "renamed") == 0);
    CHECK(ochre_statfs(vol, &fs) == 0 && strcmp(fs.label, "renamed") == 0);
    /* The handle has to be closed before the check, which is refused with EWOULDBLOCK while a
       writer has the image open. */
    CHECK(ochre_close(vol) == 0);

    /* The return value says whether the check could run, status what it found. */
    CHECK(ochre_check(img, OCHRE_CHECK_DRYRUN, &status) == 0 && status == OCHRE_CHECK_CLEAN);

    /* Read-only: reads work, changes give EROFS; a writer is refused while a reader holds it. */
    CHECK(ochre_open(img, OCHRE_RDONLY, &vol) == 0);
    CHECK(ochre_lookup(vol, "docs/a.txt", &ino) == 0 && ino == file);
    EXPECT_ERR(ochre_write(vol, file, 0, "x", 1), EROFS, vol, "read-only");
    EXPECT_ERR(ochre_mkdir(vol, OCHRE_ROOT, "new", NULL), EROFS, vol, "read-only");
    EXPECT_ERR(ochre_open(img, OCHRE_RDWR, &other), EWOULDBLOCK, NULL, "in use");
    CHECK(other == NULL);
    CHECK(ochre_close(vol) == 0);

    /* The writer's lock outlives the check made when it opened. */
    CHECK(ochre_open(img, OCHRE_RDWR, &vol) == 0);
    EXPECT_ERR(ochre_open(img, OCHRE_RDONLY, &other), EWOULDBLOCK, NULL, "in use");
    EXPECT_ERR(ochre_check(img, OCHRE_CHECK_DRYRUN, &status), EWOULDBLOCK, NULL, "in use");
    CHECK(ochre_close(vol) == 0);

    /* A damaged volume: refused for writing, readable, checked without a write, repaired. */
    setlinks(img, file, 5);
    nbefore = filesize(img, &before);
    EXPECT_ERR(ochre_open(img, OCHRE_RDWR, &vol), EUCLEAN, NULL, "fsck.ochre");
    CHECK(vol == NULL);
    CHECK(ochre_open(img, OCHRE_RDONLY, &vol) == 0);
    /* 5 is what setlinks stored: a read-only open reports the field as it is, which also shows
       that the patch hit the right bytes. */
    CHECK(ochre_stat(vol, file, &st) == 0 && st.links == 5);
    CHECK(ochre_close(vol) == 0);
    /* The dry run reports what a real check would repair; the byte comparison below shows that it
       wrote nothing. */
    CHECK(ochre_check(img, OCHRE_CHECK_DRYRUN, &status) == 0 && status == OCHRE_CHECK_REPAIRED);
    nafter = filesize(img, &after);
    CHECK(nafter == nbefore && memcmp(before, after, (size_t)nbefore) == 0);
    free(after);
    /* The forced open gets past the refusal but leaves the damage: the check that follows still
       has something to repair. */
    CHECK(ochre_open(img, OCHRE_RDWR | OCHRE_FORCE, &vol) == 0);
    CHECK(ochre_close(vol) == 0);
    CHECK(ochre_check(img, 0, &status) == 0 && status == OCHRE_CHECK_REPAIRED);
    CHECK(ochre_check(img, 0, &status) == 0 && status == OCHRE_CHECK_CLEAN);
    CHECK(ochre_open(img, OCHRE_RDWR, &vol) == 0);
    /* docs/a.txt is the one name left since "c" was removed, hence 1. */
    CHECK(ochre_stat(vol, file, &st) == 0 && st.links == 1);
    CHECK(ochre_close(vol) == 0);
    free(before);

    /* What is not a volume, or not there. */
    f = fopen(junk, "wb");
    CHECK(f != NULL && fwrite(back, 1, 4096, f) == 4096 && fclose(f) == 0);
    EXPECT_ERR(ochre_open(junk, OCHRE_RDONLY, &vol), EINVAL, NULL, "not an ochre volume");
    /* A file that is no volume is a finding, not a failure: the call returns 0, yet leaves a
       message for the thread. */
    CHECK(ochre_check(junk, OCHRE_CHECK_DRYRUN, &status) == 0 && status == OCHRE_CHECK_STOPPED);
    CHECK(strstr(ochre_errmsg(NULL), junk) != NULL);
    /* A file that holds data, a volume or not, is never formatted over. */
    EXPECT_ERR(ochre_format(img, 256, "again", NULL), EEXIST, NULL, "not empty");
    EXPECT_ERR(ochre_format(junk, 0, NULL, NULL), EEXIST, NULL, "not empty");
    /* Opening the volume and finding its old label shows that the refused format left it alone. */
    CHECK(ochre_open(img, OCHRE_RDONLY, &vol) == 0 && ochre_statfs(vol, &fs) == 0 &&
          strcmp(fs.label, "renamed") == 0);
    CHECK(ochre_close(vol) == 0);
    CHECK(ochre_open(junk, OCHRE_RDONLY, &vol) == EINVAL);
    EXPECT_ERR(ochre_open("/nonexistent/vol.img", OCHRE_RDONLY, &vol), ENOENT, NULL,
               "/nonexistent/vol.img");
    EXPECT_ERR(ochre_check("/nonexistent/vol.img", 0, &status), ENOENT, NULL, "nonexistent");
    EXPECT_ERR(ochre_open(img, OCHRE_FORCE, &vol), EINVAL, NULL, "flags");
    CHECK(ochre_close(NULL) == 0);

    if (failures != 0) {
        fprintf(stderr, "%d failures\n", failures);
        return 1;
    }
    printf("libtest: all passed\n");
    return 0;
}
