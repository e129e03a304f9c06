// Shared helpers of the volume tests: a volume in memory built by the kit, saved to a file for
// the checker and the judge, and a reader of the whole tree that uses the kit's own decoder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "memdev.h"
#include "testkit.h"
#include "volume.h"

namespace voltest {

// Path -> contents for files, "<dir>" for directories, read with kit::Image (not the library).
using Tree = std::map<std::string, std::string>;
Tree kittree(const kit::Image &img);
std::string kitread(const kit::Image &img, uint32_t ino);

// Status 0 with the phase headers and a summary alone, and the judge finds nothing.
::testing::AssertionResult CheckedClean(const std::string &image);

::testing::AssertionResult Succeeded(const ochre::vol::Status &st);
#define ASSERT_VOL(expr) ASSERT_TRUE(::voltest::Succeeded(expr))
#define EXPECT_VOL(expr) EXPECT_TRUE(::voltest::Succeeded(expr))

} // namespace voltest
