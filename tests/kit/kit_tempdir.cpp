/*
 * Makes a uniquely named directory on construction and deletes the whole tree on destruction.
 */
#include "kit_tempdir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace kit {

TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + tmpl + ": " +
                                 std::strerror(errno));
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace kit
