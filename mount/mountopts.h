// Command line of ochremount: [-o OPTIONS] [-f] [-d] [-s] IMAGE MOUNTPOINT, --help, --version.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ochre {

struct MountOptions {
    bool readonly = false;
    bool force = false; // -o force: a read-write mount without the check first
    bool foreground = false;
    bool debug = false;
    bool singlethread = false; // -s: FUSE's single-threaded loop
    bool directio = false;     // -o direct_io: no page cache (and so no mmap)
    // Owners and modes shown for every file and directory; a mask of -1 takes the mounting
    // process's umask.
    bool hasuid = false, hasgid = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int fmask = -1, dmask = -1;
    // Seconds the kernel may keep attributes and names before asking again.
    double attr_timeout = 10.0;
    double entry_timeout = 10.0;
    std::string image;
    std::string mountpoint;
    // -o options that are not the mount's own, handed to FUSE as they are (allow_other,
    // max_threads=, clone_fd, ...).
    std::vector<std::string> fuseopts;
};

enum class MountCommand {
    Mount,
    Help,
    Version,
    Usage, // the command line is wrong; message says why
};

// Parses argv without printing anything; on Usage, *message holds the reason.
MountCommand mountopts_parse(int argc, char **argv, MountOptions *opts, std::string *message);

// The text of --help.
const char *mountopts_usage();

} // namespace ochre
