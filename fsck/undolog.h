// Undo files: the blocks a repair overwrote, saved before it overwrote them, and the way back.
//
// An undo file starts with a header naming the image's size, then a log of records, each with
// a checksum so that a record torn by a crash is recognised as the end of the log:
//   SAVED   a block's contents before the run first wrote it (512 bytes follow);
//   WROTE   the digest of contents the run wrote to a block;
//   DONE    the run ended and the image was flushed; the last WROTE of each block is what the
//           image holds.
// Once DONE is durable, the header also records the length of the whole log, so that a log
// cut off after the run is told from the log of a run that was interrupted, which has no end.
// Every write reaches the image only once its WROTE record, and for a block's first write its
// SAVED record before it, is durable; the records of a batch of writes are made durable
// together. So an undo file of a run that was stopped at any point still holds the old
// contents of every block that the image may hold new contents in, and every write the image
// may hold.
//
// Which image a file belongs to is judged on what restoring touches, and on the superblock,
// which names the volume: the image must have the recorded size, block 0 must be the one the
// run began with (unless the run wrote it), and every saved block must hold what the run left
// in it (the last write, or for an interrupted run any write it logged) or its old contents
// (restoring those is a no-op, so a restore that was itself interrupted can be run again). A
// digest of the whole image would also catch changes to blocks the repair never wrote, at the
// price of reading a device end to end after every repair; a restore never writes those.
#pragma once

#include "blockdev.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ochre {

// FNV-1a over a block's bytes: the digest of contents in an undo file.
uint64_t undolog_digest(const void *data, size_t len);

// The batch fsck.ochre logs with: the writes held at most, about 1 KiB of memory each.
inline constexpr uint32_t UNDOLOG_BATCH = 4096;

// Creates the undo file at undopath (an existing file is refused, so that one run's way back
// is never overwritten by the next) and returns a device that logs to it on the way to lower.
// It holds up to batch writes in memory (reads see them) and makes their records durable with
// one fsync before it passes them on, in the order they came; with batch 1 each write reaches lower
// before write() returns. Its flush() passes every held write on and flushes lower; its close()
// does so and then marks the log DONE. Destroyed without close(), it passes the held writes on.
Status undolog_create(const char *undopath, std::unique_ptr<BlockDev> lower,
                      std::unique_ptr<BlockDev> *out, uint32_t batch = 1);

struct UndoBlock {
    uint32_t block;
    uint64_t olddigest;
    uint64_t offset;              // of the old contents in the undo file
    std::vector<uint64_t> writes; // digests of every write logged, in order
};

struct UndoLog {
    std::string path;
    uint64_t imageblocks = 0;
    bool hassuperblock = false; // block 0 as the run found it
    uint64_t superblock = 0;
    bool complete = false; // the run reached its DONE record
    // The file records the end of a run that finished (every file but the first version's
    // does), so a log without its DONE record is an interrupted run's, not one cut off.
    bool endrecorded = false;
    std::vector<UndoBlock> blocks;
};

// Reads and checks an undo file. A torn record at the end of an interrupted run's log ends
// the log; a finished run's log shorter than the header records, and anything else that
// does not parse, is an error.
Status undolog_read(const char *path, UndoLog *out);

// Whether dev is the image that log belongs to, in its state after the run; *why says what
// differs when it is not. *restored is set when every saved block already holds its old
// contents.
bool undolog_matches(const UndoLog &log, BlockDev &dev, std::string *why, bool *restored);

// Writes every saved block's old contents back to dev and flushes it.
Status undolog_restore(const UndoLog &log, BlockDev &dev);

} // namespace ochre
