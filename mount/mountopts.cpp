// Command-line parsing for ochremount, kept apart from main so that tests can call it.
#include "mountopts.h"

#include <getopt.h>

namespace ochre {

namespace {

// Splits a -o list at commas; a backslash keeps the next character (as FUSE's own
// option syntax does), so that a value may hold a comma.
std::vector<std::string> mountopts_split(const std::string &list) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i] == '\\' && i + 1 < list.size()) {
            cur += list[i];
            cur += list[++i];
        } else if (list[i] == ',') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += list[i];
        }
    }
    out.push_back(cur);
    return out;
}

} // namespace

const char *mountopts_usage() {
    return "Usage: ochremount [-o OPTIONS] [-f] [-d] IMAGE MOUNTPOINT\n"
           "Mounts the ochre volume in IMAGE (an image file or a block device) at MOUNTPOINT.\n"
           "Unmount with: fusermount3 -u MOUNTPOINT\n"
           "\n"
           "  -o ro       read-only: the image is opened with a shared lock and every change\n"
           "              is refused with EROFS\n"
           "  -o rw       read-write (the default): the image is locked for the mount's lifetime;\n"
           "              the volume is checked first, as fsck.ochre -n does, and a damaged\n"
           "              one is not mounted (-o ro still is)\n"
           "  -o force    mount read-write without that check, at the risk of losing files\n"
           "  -o OPT      any other option is passed to FUSE (for example allow_other)\n"
           "  -f          stay in the foreground\n"
           "  -d          print FUSE's debug trace (implies -f)\n"
           "  --help      print this text\n"
           "  --version   print the version\n";
}

MountCommand mountopts_parse(int argc, char **argv, MountOptions *opts, std::string *message) {
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    *opts = MountOptions{};
    message->clear();
    // A leading ":" makes a missing argument come back as ":"; operands may come first.
    optind = 0;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":o:fdh", longopts, nullptr)) != -1) {
        switch (c) {
        case 'o':
            for (const std::string &opt : mountopts_split(optarg)) {
                if (opt == "ro") {
                    opts->readonly = true;
                } else if (opt == "rw") {
                    opts->readonly = false;
                } else if (opt == "force") {
                    opts->force = true;
                } else if (!opt.empty()) {
                    opts->fuseopts.push_back(opt);
                }
            }
            break;
        case 'f':
            opts->foreground = true;
            break;
        case 'd':
            opts->debug = true;
            opts->foreground = true;
            break;
        case 'h':
            return MountCommand::Help;
        case 'V':
            return MountCommand::Version;
        case ':':
            *message =
                "option -" + std::string(1, static_cast<char>(optopt)) + " requires an argument";
            return MountCommand::Usage;
        default:
            if (optopt != 0) {
                *message = "unknown option -" + std::string(1, static_cast<char>(optopt));
            } else {
                *message = std::string("unknown option ") + argv[optind - 1];
            }
            return MountCommand::Usage;
        }
    }
    if (argc - optind != 2) {
        *message = argc - optind < 2 ? "IMAGE and MOUNTPOINT are required" : "too many arguments";
        return MountCommand::Usage;
    }
    opts->image = argv[optind];
    opts->mountpoint = argv[optind + 1];
    if (opts->image.empty() || opts->mountpoint.empty()) {
        *message = "IMAGE and MOUNTPOINT must not be empty";
        return MountCommand::Usage;
    }
    return MountCommand::Mount;
}

} // namespace ochre
