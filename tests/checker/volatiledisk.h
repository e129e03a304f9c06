// Test-only device for the checker's modules run in-process: blocks written stay in memory
// until the device is flushed or closed, as a host's page cache keeps them until a flush. A
// run that ends without closing it therefore leaves the image as it was.
#pragma once

#include "blockdev.h"

#include <memory>
#include <string>

std::unique_ptr<ochre::BlockDev> volatiledisk_open(const std::string &path);
