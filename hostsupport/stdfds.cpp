#include "stdfds.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace ochre {

bool stdfds_ensure() {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // open returns the lowest free descriptor, which is fd itself.
        int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (got < 0) {
            return false;
        }
        if (got != fd) {
            dup2(got, fd);
            close(got);
        }
    }
    return true;
}

} // namespace ochre
