// mkfs.ochre: makes an ochre volume in a new file or on a block device, optionally filled from
// a host directory tree.
#include "blockdev.h"
#include "cli.h"
#include "common.h"
#include "hosttree.h"
#include "opendev.h"
#include "stdfds.h"
#include "volume.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ochre;
using namespace ochre::vol;

// Exit statuses of the mkfs front ends.
constexpr int EXIT_OPERATIONAL = 8;
constexpr int EXIT_USAGEERR = 16;

constexpr const char *PROG = "mkfs.ochre";

const char USAGE[] = "Usage: mkfs.ochre [-L NAME] [-b BLOCKS | -s SIZE[K|M|G]] [-d DIR] [-F] [-q] "
                     "IMAGE\n";

const char HELP[] =
    "Makes an ochre volume in IMAGE, a new or empty file or a block device.\n"
    "\n"
    "  -L, --label NAME      volume name (at most 31 bytes, no ':' or '/')\n"
    "  -b, --blocks BLOCKS   size in 512-byte blocks\n"
    "  -s, --size SIZE       size in bytes, or with a suffix K, M or G (binary)\n"
    "  -d, --directory DIR   fill the volume with the files and directories under DIR\n"
    "  -F, --force           overwrite an existing volume or a file that is not empty\n"
    "  -q, --quiet           print nothing on success\n"
    "  -h, --help            show this help\n"
    "  -V, --version         show the version\n"
    "\n"
    "A block device gives its own size. Without a size, a new file is sized for the tree of\n"
    "-d: the blocks it needs plus a tenth of them, at least 64, free. An existing empty file\n"
    "keeps its size.\n"
    "Exit status: 0 done, 8 operational error, 16 usage error.\n";

int usage(const char *why) {
    return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "%s", why);
}

} // namespace

int main(int argc, char **argv) {
    // Comes before anything is opened or printed. On failure _exit leaves at once, without
    // flushing stdio or running exit handlers.
    if (!stdfds_ensure()) {
        _exit(EXIT_OPERATIONAL);
    }
    // Long options return the letter of their short form, so one switch serves both spellings. The
    // all-zero entry ends the table for getopt_long.
    static const option LONGOPTS[] = {{"label", required_argument, nullptr, 'L'},
                                      {"blocks", required_argument, nullptr, 'b'},
                                      {"size", required_argument, nullptr, 's'},
                                      {"directory", required_argument, nullptr, 'd'},
                                      {"force", no_argument, nullptr, 'F'},
                                      {"quiet", no_argument, nullptr, 'q'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    std::string label;
    // Size in 512-byte blocks. Zero means that the device's own size is to be used; the checks
    // below pass over zero until the device is open.
    uint64_t blocks = 0;
    const char *tree = nullptr;
    bool force = false;
    bool quiet = false;
    bool sized = false;
    int c;
    opterr = 0;
    // The '+' stops option parsing at the first operand, and the ':' after it makes a missing
    // argument come back as ':' rather than '?'. In "mkfs.ochre IMAGE -q" the -q is thus an
    // operand, and the count after the loop refuses it as a second image.
    while ((c = getopt_long(argc, argv, "+:L:b:s:d:FqhV", LONGOPTS, nullptr)) != -1) {
        switch (c) {
        case 'L':
            label = optarg;
            break;
        case 'b':
        case 's':
            // One flag for both letters, so "-b 100 -b 200" is refused just as "-b 100 -s 1M" is.
            if (sized) {
                return usage("give one size, -b or -s");
            }
            if (!tools_parsesize(optarg, c == 's', &blocks)) {
                return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "invalid size '%s'",
                                      vol_escape(optarg).c_str());
            }
            sized = true;
            break;
        case 'd':
            tree = optarg;
            break;
        case 'F':
            force = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'h':
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            return cli_finish(PROG, EXIT_OPERATIONAL);
        case 'V':
            return cli_version(PROG, EXIT_OPERATIONAL);
        case ':':
            return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "option '%s' needs an argument",
                                  vol_escape(cli_badoption(argv, c)).c_str());
        default:
            return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "unknown option '%s'",
                                  vol_escape(cli_badoption(argv, c)).c_str());
        }
    }
    if (optind + 1 != argc) {
        return usage(optind == argc ? "no image given" : "more than one image given");
    }
    const char *image = argv[optind];
    Status st = vol_checklabel(label);
    if (!st.ok()) {
        return usage(st.message.c_str());
    }

    // Everything the format cannot hold is found before anything is opened for writing.
    HostTree host;
    // The scan comes before the image is touched, so a tree that cannot be used leaves it as it
    // was.
    if (tree != nullptr) {
        st = host_scancontents(host, tree);
        if (!st.ok()) {
            tools_say(PROG, "%s", st.message.c_str());
            return EXIT_OPERATIONAL;
        }
    }
    struct stat ist;
    // stat follows symbolic links, so a link is judged by what it leads to. ENOENT is the one
    // failure that goes on: the image is then to be made.
    bool exists = stat(image, &ist) == 0;
    if (!exists && errno != ENOENT) {
        tools_say(PROG, "%s: %s", vol_escape(image).c_str(), strerror(errno));
        return EXIT_OPERATIONAL;
    }
    bool regular = exists && S_ISREG(ist.st_mode);
    if (regular && !force && blockdev_filehasdata(image, ist)) {
        // Opened for reading only to tell the user what it holds.
        std::unique_ptr<BlockDev> ro;
        // Stays false if the image cannot be opened, and the message then says only that it is not
        // empty.
        bool isvol = false;
        if (tools_opendev(image, DevAccess::ReadOnly, &ro).ok()) {
            vol_probe(*ro, &isvol);
            ro->close();
        }
        tools_say(PROG, "%s: %s; use -F to overwrite it", vol_escape(image).c_str(),
                  isvol ? "already holds an ochre volume" : "is not empty");
        return EXIT_OPERATIONAL;
    }
    bool autosize = false;
    // The order of the cases matters: a device uses its own size even when a tree is given, then
    // the tree decides, then the length of an existing file.
    if (!sized) {
        if (exists && !regular) {
            blocks = 0; // the device's size
        } else if (tree != nullptr) {
            blocks = host_fitblocks(host);
            autosize = true;
            // An existing file that is long enough keeps its length. If the tree asks for 900
            // blocks, a file of 1,048,576 bytes gives 2048, which is used and clears autosize; one
            // of 102,400 bytes gives only 200, so the volume gets 900.
            if (regular && uint64_t(ist.st_size) / 512 >= blocks) {
                blocks = uint64_t(ist.st_size) / 512;
                autosize = false;
            }
        } else if (regular && ist.st_size >= 512) {
            blocks = uint64_t(ist.st_size) / 512;
        } else {
            return usage("give a size (-b or -s) or a tree to size it for (-d)");
        }
        if (blocks > VOL_MAXBLOCKS) {
            tools_say(PROG, "the tree needs %llu blocks, more than a volume holds (%u)",
                      static_cast<unsigned long long>(blocks), VOL_MAXBLOCKS);
            return EXIT_OPERATIONAL;
        }
    }
    // Counts the nodes without a parent, which go straight into the volume's root. host_overhead
    // takes this number along with the volume's size.
    uint64_t tops = 0;
    for (const HostNode &n : host.nodes) {
        tops += n.parent == HOST_NONE;
    }
    // A tree that cannot fit is refused while the image is still untouched. With host.blocks 300
    // and an overhead of 20, need is 320: a volume of 310 blocks is refused, one of 320 passes.
    if (tree != nullptr && blocks != 0) {
        uint64_t need = host.blocks + host_overhead(static_cast<uint32_t>(blocks), tops);
        if (need > blocks) {
            tools_say(PROG, "%s: the tree needs %llu blocks, the volume has %llu",
                      vol_escape(tree).c_str(), static_cast<unsigned long long>(need),
                      static_cast<unsigned long long>(blocks));
            return EXIT_OPERATIONAL;
        }
    }

    if (blocks != 0 && blocks < VOL_MINBLOCKS) {
        tools_say(PROG, "%s: %llu blocks is too small for a volume", vol_escape(image).c_str(),
                  static_cast<unsigned long long>(blocks));
        return EXIT_OPERATIONAL;
    }

    // A new file is made, and a short one grown, only once the image is locked and checked.
    std::unique_ptr<BlockDev> dev;
    Status ds = tools_openformat(image, !exists, blocks * 512, &dev);
    if (!ds.ok()) {
        tools_say(PROG, "%s", vol_escape(ds.message).c_str());
        return EXIT_OPERATIONAL;
    }
    // An existing regular file was tested before the open; this covers devices and new files. A
    // probe that fails stops the run as well, because what the device holds is then unknown.
    if (!force && !regular) {
        bool isvol = false;
        st = vol_probe(*dev, &isvol);
        if (!st.ok() || isvol) {
            tools_say(PROG, "%s: %s", vol_escape(image).c_str(),
                      st.ok() ? "already holds an ochre volume; use -F to overwrite it"
                              : st.message.c_str());
            return EXIT_OPERATIONAL;
        }
    }
    // The device's size is known only now that it is open, so the tree's fit is checked here,
    // still ahead of vol_format.
    if (blocks == 0 && tree != nullptr) {
        uint64_t need = host.blocks + host_overhead(dev->blocks(), tops);
        if (need > dev->blocks()) {
            tools_say(PROG, "%s: the tree needs %llu blocks, the device has %u",
                      vol_escape(tree).c_str(), static_cast<unsigned long long>(need),
                      dev->blocks());
            return EXIT_OPERATIONAL;
        }
    }
    VolumeHandle vol;
    // dev is moved into the call and must not be used after it. For a device without a given size,
    // the block count 0 is passed on as it is.
    st = vol_format(std::move(dev), {static_cast<uint32_t>(blocks), label}, &vol);
    if (!st.ok()) {
        tools_say(PROG, "%s", st.message.c_str());
        return EXIT_OPERATIONAL;
    }
    if (tree != nullptr) {
        st = host_import(*vol, host, VOL_ROOT);
        // If the copy fails the volume is still closed, but only the import's message is shown;
        // the status of that close is dropped.
        if (!st.ok()) {
            tools_say(PROG, "%s", st.message.c_str());
            vol_close(std::move(vol));
            return EXIT_OPERATIONAL;
        }
    }
    // Read while the handle is still held, since vol_close takes it away. The tree is already
    // copied at this point.
    StatFs fs = vol_statfs(*vol);
    // A failing close counts as a failed mkfs, so the summary below is printed only after the
    // close has succeeded.
    st = vol_close(std::move(vol));
    if (!st.ok()) {
        tools_say(PROG, "%s", st.message.c_str());
        return EXIT_OPERATIONAL;
    }
    if (!quiet) {
        printf("%s: %u blocks of 512 bytes, %u used, %u free; volume name '%s'\n",
               vol_escape(image).c_str(), fs.nblocks, fs.used, fs.free,
               vol_escape(fs.label).c_str());
        if (tree != nullptr) {
            printf("%llu directories and %llu files (%llu bytes) copied from %s\n",
                   static_cast<unsigned long long>(host.dirs),
                   static_cast<unsigned long long>(host.files),
                   static_cast<unsigned long long>(host.bytes), vol_escape(tree).c_str());
        }
        if (autosize) {
            printf("sized for the tree: the blocks it needs plus a tenth (at least 64) free\n");
        }
    }
    // The volume is made; a summary that was not seen still ends with a failure.
    return cli_finish(PROG, EXIT_OPERATIONAL);
}
