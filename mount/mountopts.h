// Command line of ochremount: [-o OPTIONS] [-f] [-d] IMAGE MOUNTPOINT, --help, --version.
#pragma once

#include <string>
#include <vector>

namespace ochre {

struct MountOptions {
    bool readonly = false;
    bool force = false; // -o force: a read-write mount without the check first
    bool foreground = false;
    bool debug = false;
    std::string image;
    std::string mountpoint;
    // -o options other than ro/rw/force, handed to FUSE as they are (allow_other, ...).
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
