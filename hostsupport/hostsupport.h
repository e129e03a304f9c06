// Host support for the ochre tools: 64-bit byte order and disk-image access.
//
// An image is a regular file or a block device seen as a sequence of 512-byte blocks
// numbered from 0. Every operation either succeeds or ends the program with a message that
// names the image (and the block) and exit status 3; callers never test a result.
#pragma once

#include <cstdint>

// Converts a 64-bit big-endian value to host order.
uint64_t ntohll(uint64_t x);

// Host start-up; called first by the checker. Its effect is not relied on.
void hostcompat_init(int argc, char **argv);

// Opens the image for reading and writing and takes an exclusive lock on it (the device of
// blockdev.h with this build's layers; hostsupport_usedisk hands over one opened elsewhere).
void opendisk(const char *path);
// Number of whole 512-byte blocks in the open image that a 32-bit block number reaches.
uint32_t diskblocks();
// Number of whole 512-byte blocks in the open image, even past what diskblocks() counts.
uint64_t diskimageblocks();
// Reads block `block` into the 512 bytes at buf.
void diskread(void *buf, uint32_t block);
// Reads len bytes from offset within block `block`; for callers that need only a few fields
// of a record and would otherwise pull the whole block through the memory caches.
void diskreadpart(void *buf, uint32_t block, uint32_t offset, uint32_t len);
// A hint that block `block` will be read soon; it may start fetching it. Never fails.
void diskprefetch(uint32_t block);
// Writes the 512 bytes at buf to block `block`; buf is not changed.
void diskwrite(const void *buf, uint32_t block);
// Flushes every written block to stable storage and closes the image.
void closedisk();

// Exit status of every disk-image failure.
inline constexpr int HOSTSUPPORT_FATAL = 3;
