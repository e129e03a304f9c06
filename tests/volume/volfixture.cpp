/*
 * Turns an image into values and gtest results that a test can compare. The tree walk starts at
 * the root directory, keeps its pending directories on an explicit stack, and reads other entries
 * block by block. The check for a clean image asks the judge first and runs the checker only if
 * the judge finds nothing and a checker path is set.
 */
#include "volfixture.h"

#include <vector>

namespace voltest {

std::string kitread(const kit::Image &img, uint32_t ino) {
    uint32_t size = img.inode_size(ino);
    std::string out;
    for (uint32_t j = 0; uint64_t{j} * 512 < size; j++) {
        // For 513 bytes, j = 0 takes 512 and j = 1 takes the last one.
        uint32_t chunk = std::min<uint32_t>(512, size - j * 512);
        uint32_t b = img.data_block(ino, j);
        // Block number 0 marks a hole, which reads as zeros.
        out += b == 0 ? std::string(chunk, '\0') : img.bytes(b, 0, chunk);
    }
    return out;
}

Tree kittree(const kit::Image &img) {
    Tree tree;
    std::vector<std::pair<uint32_t, std::string>> stack{{OCHRE_ROOTDIR_INO, ""}};
    while (!stack.empty()) {
        auto [dir, path] = stack.back();
        stack.pop_back();
        tree[path.empty() ? "/" : path] = "<dir>";
        for (uint32_t k = 0; k < img.entry_count(dir); k++) {
            uint32_t ino = img.entry_ino(dir, k);
            std::string name = img.entry_name(dir, k);
            // Skips empty slots; following "." or ".." would keep the walk from ending.
            if (ino == 0 || name == "." || name == "..") {
                continue;
            }
            std::string child = path + "/" + name;
            if (img.inode_type(ino) == OCHRE_TYPE_DIR) {
                stack.emplace_back(ino, child);
            } else {
                tree[child] = kitread(img, ino);
            }
        }
    }
    return tree;
}

::testing::AssertionResult CheckedClean(const std::string &image) {
    kit::Image img = kit::Image::open(image);
    kit::Consistency c = kit::examine(img);
    if (!c.consistent()) {
        std::string all;
        for (const auto &p : c.problems) {
            all += "  " + p + "\n";
        }
        return ::testing::AssertionFailure() << "the judge finds:\n" << all;
    }
    if (kit::checker_path().empty()) {
        return ::testing::AssertionSuccess();
    }
    kit::RunResult r = kit::run_checker(image);
    return kit::RanClean(r);
}

::testing::AssertionResult Succeeded(const ochre::vol::Status &st) {
    if (st.ok()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "error " << st.error << " (" << strerror(st.error) << "): " << st.message;
}

} // namespace voltest
