// Command-line parsing for ochremount, kept apart from main so that tests can call it.
#include "mountopts.h"

#include "cli.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>

namespace ochre {

namespace {

// Splits a -o list at commas; a backslash keeps the next character (as FUSE's own
// option syntax does), so that a value may hold a comma.
std::vector<std::string> mountopts_split(const std::string &list) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 0; i < list.size(); i++) {
        // Both the backslash and the character after it are copied, so the escape is still in
        // place when the option is handed on to FUSE: "a=1\,2,ro" gives "a=1\,2" and "ro". A
        // backslash at the very end has nothing to protect and is kept as an ordinary character.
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
    // The last piece has no comma after it and is added here, even when empty; an empty list
    // therefore gives one empty string, which mountopts_parse skips.
    out.push_back(cur);
    return out;
}

// A user or group number: decimal digits only, below the "no owner" value (uint32_t)-1.
bool mountopts_id(const std::string &text, unsigned long *out) {
    // The digit test keeps out the signs and leading blanks that strtoul would accept, so "-1"
    // cannot wrap round to a large number. Ten digits fit a 64-bit long; where long has 32 bits,
    // strtoul stops at 0xFFFFFFFF, which the last test refuses.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    *out = std::strtoul(text.c_str(), nullptr, 10);
    return *out < 0xFFFFFFFFul;
}

// A mode mask: octal digits only, at most 0777.
bool mountopts_mask(const std::string &text, int *out) {
    // Four characters leave room for a leading zero, as in "0022", but also admit "1000" (512), so
    // the range is tested again after conversion. In that last case *out has already been
    // overwritten.
    if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != text.npos) {
        return false;
    }
    *out = static_cast<int>(std::strtol(text.c_str(), nullptr, 8));
    return *out <= 0777;
}

// Seconds as a decimal number from 0 to a day.
bool mountopts_seconds(const std::string &text, double *out) {
    // Allowing only digits and dots shuts out signs, exponents, hexadecimal, "inf" and "nan", all
    // of which strtod would take.
    if (text.empty() || text.find_first_not_of("0123456789.") != text.npos) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    *out = std::strtod(text.c_str(), &end);
    // The end test catches what the character test lets through: "1.2.3" stops at the second dot,
    // and "." converts nothing, leaving end on the dot.
    return errno == 0 && *end == '\0' && std::isfinite(*out) && *out <= 86400;
}

// One -o option that is the mount's own; false when it is not (it then goes to FUSE). A bad
// value sets *message.
bool mountopts_own(const std::string &opt, MountOptions *opts, int *allmask, std::string *message) {
    // Split at the first '=' only. Without one, the key is the whole option and the value is
    // empty.
    size_t eq = opt.find('=');
    std::string key = opt.substr(0, eq);
    std::string value = eq == opt.npos ? "" : opt.substr(eq + 1);
    bool ok = true;
    // The flags are compared as whole options, so "ro=1" does not match and goes to FUSE. Of "ro"
    // and "rw", the later one wins.
    if (opt == "ro" || opt == "rw") {
        opts->readonly = opt == "ro";
    } else if (opt == "force") {
        opts->force = true;
    } else if (opt == "direct_io") {
        opts->directio = true;
    } else if (key == "uid" || key == "gid") {
        unsigned long id = 0;
        // The has flag is what tells uid=0 from no uid at all. It is set even for a bad number,
        // with id possibly still 0, so opts must not be used once *message is set.
        ok = eq != opt.npos && mountopts_id(value, &id);
        (key == "uid" ? opts->hasuid : opts->hasgid) = true;
        if (key == "uid") {
            opts->uid = static_cast<uid_t>(id);
        } else {
            opts->gid = static_cast<gid_t>(id);
        }
        if (!ok) {
            *message = "-o " + opt + ": not a " + (key == "uid" ? "user" : "group") + " number";
        }
    } else if (key == "umask" || key == "fmask" || key == "dmask") {
        // umask goes to the parser's own variable, not to opts, because it may only fill in for
        // fmask and dmask once all options have been read.
        int *mask = key == "umask" ? allmask : key == "fmask" ? &opts->fmask : &opts->dmask;
        ok = eq != opt.npos && mountopts_mask(value, mask);
        if (!ok) {
            *message = "-o " + opt + ": not an octal mask from 0 to 0777";
        }
    } else if (key == "attr_timeout" || key == "entry_timeout") {
        ok = eq != opt.npos &&
             mountopts_seconds(value,
                               key == "attr_timeout" ? &opts->attr_timeout : &opts->entry_timeout);
        if (!ok) {
            *message = "-o " + opt + ": not a number of seconds from 0 to 86400";
        }
    } else {
        return false;
    }
    // True means only that the option is the mount's own, bad value or not; the caller tells the
    // two apart by whether *message is empty.
    return true;
}

} // namespace

// The defaults and limits in this text are typed by hand, so a change to them elsewhere has to be
// repeated here.
const char *mountopts_usage() {
    return "Usage: ochremount [-o OPTIONS] [-f] [-d] [-s] IMAGE MOUNTPOINT\n"
           "Mounts the ochre volume in IMAGE (an image file or a block device) at MOUNTPOINT.\n"
           "Unmount with: fusermount3 -u MOUNTPOINT\n"
           "\n"
           "  -o ro       read-only: the image is opened with a shared lock and every change\n"
           "              is refused with EROFS\n"
           "  -o rw       read-write (the default): the image is locked for the mount's lifetime;\n"
           "              the volume is checked first, as fsck.ochre -n does, and a damaged\n"
           "              one is not mounted (-o ro still is)\n"
           "  -o force    mount read-write without that check, at the risk of losing files\n"
           "  -o uid=N,gid=N   owner and group shown for everything (default: who mounts)\n"
           "  -o umask=M,fmask=M,dmask=M\n"
           "              octal masks of the modes shown (0777 less the mask) for everything,\n"
           "              for files and for directories; the default is the mounting\n"
           "              process's umask. chmod and chown succeed and change nothing\n"
           "  -o attr_timeout=S,entry_timeout=S\n"
           "              seconds the kernel keeps attributes and names (default 10)\n"
           "  -o direct_io  no page cache: every read and write reaches the mount (no mmap)\n"
           "  -o max_threads=N  worker threads at most (default 10); -o clone_fd: one\n"
           "              device descriptor per thread\n"
           "  -o OPT      any other option is passed to FUSE (for example allow_other)\n"
           "  -f          stay in the foreground\n"
           "  -d          print FUSE's debug trace (implies -f)\n"
           "  -s          serve one request at a time (single-threaded)\n"
           "  -h, --help     print this text\n"
           "  -V, --version  print the version\n";
}

// Usage always comes with a text in *message, and opts may then be half filled. getopt_long keeps
// its state in globals and may reorder argv, so calls must not overlap.
MountCommand mountopts_parse(int argc, char **argv, MountOptions *opts, std::string *message) {
    static const struct option longopts[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    *opts = MountOptions{};
    // Needed for more than tidiness: a text left from before would make the first valid -o option
    // look like a bad one.
    message->clear();
    // A leading ":" makes a missing argument come back as ":"; operands may come first.
    optind = 0;
    // With optind at 0 glibc starts its scan afresh, so repeated calls in one process work; opterr
    // at 0 keeps getopt from printing, leaving the report to the caller through *message.
    opterr = 0;
    int c;
    // -1 stands for "no umask given", since 0 is a valid mask.
    int allmask = -1;
    while ((c = getopt_long(argc, argv, ":o:fdshV", longopts, nullptr)) != -1) {
        switch (c) {
        case 'o':
            for (const std::string &opt : mountopts_split(optarg)) {
                if (mountopts_own(opt, opts, &allmask, message)) {
                    if (!message->empty()) {
                        return MountCommand::Usage;
                    }
                } else if (!opt.empty()) {
                    opts->fuseopts.push_back(opt);
                }
            }
            break;
        case 's':
            opts->singlethread = true;
            break;
        case 'f':
            opts->foreground = true;
            break;
        case 'd':
            opts->debug = true;
            opts->foreground = true;
            break;
        case 'h':
            // Returns at once, so -h needs no operands and hides mistakes after it, though not
            // those before it.
            return MountCommand::Help;
        case 'V':
            return MountCommand::Version;
        case ':':
            *message = "option '" + cli_badoption(argv, c) + "' needs an argument";
            return MountCommand::Usage;
        default:
            *message = "unknown option '" + cli_badoption(argv, c) + "'";
            return MountCommand::Usage;
        }
    }
    // The specific mask beats umask in either order: "fmask=133,umask=022" ends with fmask 0133
    // and dmask 022. With none given, both are -1 on return.
    if (opts->fmask < 0) {
        opts->fmask = allmask;
    }
    if (opts->dmask < 0) {
        opts->dmask = allmask;
    }
    // By now getopt_long has moved the operands behind the options, so "IMAGE -o ro MOUNTPOINT"
    // also leaves exactly two from optind on.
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
