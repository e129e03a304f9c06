// An independent judge of a volume: walks the image with the kit's own reader and lists every
// rule of a consistent volume that it breaks. A checker test can ask it whether a repair left
// the volume consistent, whatever the checker said about it.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

class Image;

struct Consistency {
    std::vector<std::string> problems; // one line each, in walk order; empty when consistent
    uint64_t unlisted = 0;             // problems found past the listing limit
    // What the walk found, as the checker's summary counts it on a consistent volume.
    uint64_t used_blocks = 0;
    uint64_t dirs = 0;
    uint64_t files = 0;
    uint32_t nblocks = 0;

    bool consistent() const { return problems.empty(); }
    std::string summary() const; // "N blocks used (of M); D directories; F files"
};

// The rules: a valid superblock (magic, terminated name without colon or slash, zero reserved
// area, a block count the image holds); a root directory; zero waste; every pointer inside the
// volume and none past the end of its contents; no indirect block without an entry; directory
// sizes in whole entries; used entries with a valid name and an inode of a valid type, empty
// slots with an empty name; one "." naming the directory and one ".." naming its parent in
// every directory; unique names; no directory named twice; link counts; no block used twice;
// the bitmap exactly the blocks in use plus every bit past the last block. A hole in a
// directory counts as a problem too, since the checker warns about it on every run.
// Any image is safe to give, however damaged: the walk is bounded by the format.
Consistency examine(const Image &img, std::size_t limit = 50);

// Success when examine() finds nothing; otherwise the problems, for a failure message.
::testing::AssertionResult IsConsistent(const Image &img);

} // namespace kit
