// The errno mapping of the mount: one table, so that what reaches a user's tool is decided in
// one place.
#include "errmap.h"

#include <cerrno>

namespace ochre {

namespace {

// Library codes passed to the caller as they are, each with what it means on this volume.
constexpr int PASSED[] = {
    ENOENT,       // no such name
    ENOTDIR,      // a path component or a rename target is a file
    EISDIR,       // a directory where a file was wanted
    EEXIST,       // the name is taken
    ENOTEMPTY,    // rmdir or rename onto a directory that holds entries
    EINVAL,       // ':' in a name, a directory into its own subtree
    ENAMETOOLONG, // a name over 59 bytes
    EFBIG,        // contents past 73,216 bytes
    ENOSPC,       // no free block, or a directory that has all its 143 blocks
    EMLINK,       // a link count past what the format holds
    EPERM,        // a kind of file the format has no place for
    EROFS,        // mounted read-only
    EBUSY,        // the root cannot be removed or renamed
    ENOMEM,       // the mount process is out of memory
    EIO,          // the image could not be read or written
};

} // namespace

int errmap_tofuse(int code, bool *unexpected) {
    *unexpected = false;
    if (code == 0) {
        return 0;
    }
    int positive = code < 0 ? -code : code;
    for (int passed : PASSED) {
        if (positive == passed) {
            *unexpected = passed == EIO;
            return -passed;
        }
    }
    *unexpected = true;
    return -EIO;
}

} // namespace ochre
