// An in-memory block device for tests of the volume library, loaded from and saved to image
// files so that the checker and the kit's judge can look at the result. It can also stop
// taking writes after a given number, as a crash would.
#pragma once

#include "blockdev.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace voltest {

struct MemState {
    std::vector<uint8_t> bytes;
    uint64_t writes = 0;     // writes accepted so far
    uint64_t crashafter = 0; // 0: never; else writes past this one fail with EIO
};

class MemDev : public ochre::BlockDev {
  public:
    MemDev(std::shared_ptr<MemState> state, bool writable, std::string path = "mem.img")
        : state_(std::move(state)), writable_(writable), path_(std::move(path)) {}

    const std::string &path() const override { return path_; }
    uint32_t blocks() const override {
        return static_cast<uint32_t>(state_->bytes.size() / ochre::BLOCKDEV_BLOCKSIZE);
    }
    bool writable() const override { return writable_; }
    ochre::Status read(uint32_t block, void *buf, uint32_t offset, uint32_t len) override;
    ochre::Status write(uint32_t block, const void *buf) override;
    ochre::Status flush() override { return {}; }
    ochre::Status close() override { return {}; }

  private:
    std::shared_ptr<MemState> state_;
    bool writable_;
    std::string path_;
};

std::shared_ptr<MemState> memstate(uint32_t blocks);
std::shared_ptr<MemState> memload(const std::string &path);
void memsave(const MemState &state, const std::string &path);
std::unique_ptr<ochre::BlockDev> memdev(std::shared_ptr<MemState> state, bool writable = true);

} // namespace voltest
