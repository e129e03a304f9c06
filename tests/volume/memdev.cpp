/*
 * Keeps a block device's contents in a MemState that the device shares with whoever made it, so
 * one device can be dropped and another opened over the same bytes and write count. The bytes
 * start as zeros or as a file's contents, change through write, and go back to a file through
 * memsave. Device calls report errors in a Status, while the file helpers throw.
 */
#include "memdev.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace voltest {

ochre::Status MemDev::read(uint32_t block, void *buf, uint32_t offset, uint32_t len) {
    if (block >= blocks() || offset + len > ochre::BLOCKDEV_BLOCKSIZE) {
        return {EINVAL, path_ + ": block " + std::to_string(block) + ": past the end"};
    }
    // The block number is widened before the multiply, so byte positions past 4 GiB do not wrap in
    // 32 bits.
    std::memcpy(buf, state_->bytes.data() + uint64_t{block} * ochre::BLOCKDEV_BLOCKSIZE + offset,
                len);
    return {};
}

ochre::Status MemDev::write(uint32_t block, const void *buf) {
    if (!writable_) {
        return {EBADF, path_ + ": open read-only"};
    }
    if (block >= blocks()) {
        return {EINVAL, path_ + ": block " + std::to_string(block) + ": past the end"};
    }
    // With crashafter 3, three writes are stored; the fourth returns before the count or the bytes
    // change, so later ones fail too.
    if (state_->crashafter != 0 && state_->writes >= state_->crashafter) {
        return {EIO, path_ + ": block " + std::to_string(block) + ": write failed"};
    }
    state_->writes++;
    std::memcpy(state_->bytes.data() + uint64_t{block} * ochre::BLOCKDEV_BLOCKSIZE, buf,
                ochre::BLOCKDEV_BLOCKSIZE);
    return {};
}

std::shared_ptr<MemState> memstate(uint32_t blocks) {
    auto s = std::make_shared<MemState>();
    s->bytes.assign(uint64_t{blocks} * ochre::BLOCKDEV_BLOCKSIZE, 0);
    return s;
}

std::shared_ptr<MemState> memload(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    auto s = std::make_shared<MemState>();
    s->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return s;
}

void memsave(const MemState &state, const std::string &path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(state.bytes.data()),
              static_cast<std::streamsize>(state.bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::unique_ptr<ochre::BlockDev> memdev(std::shared_ptr<MemState> state, bool writable) {
    return std::make_unique<MemDev>(std::move(state), writable);
}

} // namespace voltest
