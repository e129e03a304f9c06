// ochrefs: inspect, change and rescue the files of an ochre volume, one subcommand per task.
#include "cli.h"
#include "common.h"
#include "hosttree.h"
#include "jsonout.h"
#include "ochreformat.h"
#include "opendev.h"
#include "precheck.h"
#include "resize.h"
#include "stdfds.h"
#include "trim.h"
#include "volume.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ochre;
using namespace ochre::vol;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGEERR = 2;

constexpr const char *PROG = "ochrefs";

// Prints the message as it stands and returns status 1, so a command can end with return
// failed(st). Paths inside the message must already be escaped, as lookup does.
int failed(const Status &st) {
    tools_say(PROG, "%s", st.message.c_str());
    return EXIT_FAILED;
}

// A failure about a path on the volume: plain errors are named by the path the user gave.
int failedat(std::string_view path, const Status &st) {
    // For these plain errors st.message is not used, so a caller may leave it empty, as makedirs
    // does with ENOTDIR. Anything else, such as EUCLEAN, keeps the message that says what is
    // wrong.
    switch (st.error) {
    case ENOENT:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case ENOTEMPTY:
    case EMLINK:
    case EBUSY:
        tools_say(PROG, "%s: %s", vol_escape(path).c_str(), strerror(st.error));
        return EXIT_FAILED;
    default:
        return failed(st);
    }
}

// Reports each damaged entry or inode a command passed over; true when there was any, for
// status 1 once everything else is done.
bool sayskipped(const std::vector<Skipped> &skipped) {
    static constexpr std::string_view ADVICE = " (run fsck.ochre)";
    for (const Skipped &s : skipped) {
        std::string_view why = s.why.message;
        // Cuts the advice only where it ends the message: "bad size (run fsck.ochre)" comes out as
        // "bad size; skipped".
        if (why.ends_with(ADVICE)) {
            why.remove_suffix(ADVICE.size());
        }
        // The view may stop before the message does and has no null there, so its length is passed
        // as the precision.
        tools_say(PROG, "%s: %.*s; skipped", vol_escape(s.path).c_str(),
                  static_cast<int>(why.size()), why.data());
    }
    return !skipped.empty();
}

const char *typename_(Type t) {
    return t == Type::Dir ? "directory" : "file";
}

// ---- the command table

struct Ctx {
    // Borrowed from argv and not escaped. trim and resize use it to reach the host file by name,
    // besides the open volume.
    const char *image;
    std::vector<char *> args; // after the image; args[0] is the command name for getopt
    bool json = false;
    // Opened by runcommand before run is called and closed by it afterwards; the commands only
    // borrow it.
    VolumeHandle vol;
};

// One row per subcommand. runcommand parses options by opts, opens the image by writes, and calls
// run with the option letters found and the operands after the image. What run returns becomes the
// exit status unless flushing or closing fails.
struct Command {
    const char *name;
    // True opens the image for writing and puts the volume through checkedclean first, unless
    // --force was given. label has false here because it writes only when given a name, which
    // runcommand sees from the operands.
    bool writes;
    const char *opts; // getopt letters; "j" stands for --json
    const char *usage;
    const char *help;
    int (*run)(Ctx &, const std::string &flags, std::vector<std::string> &operands);
};

bool has(const std::string &flags, char f) {
    return flags.find(f) != std::string::npos;
}

// A path that ends in a slash names a directory.
bool trailingslash(std::string_view path) {
    // The single "/" does not count: it is the root, a directory in any case. "d/" and "//" do
    // count.
    return path.size() > 1 && path.back() == '/';
}

// Looks a path up from the root. A component that is missing, or a file where a directory
// is needed, is named in the message by the path up to it: in "/nodir/x" it is "/nodir".
Status lookup(Volume &vol, std::string_view path, uint32_t *ino) {
    // The search starts at the root whether or not the path begins with a slash, so "a/b", "/a/b"
    // and "a//b" end at the same inode, and an empty path is the root. *ino is stored only on
    // success.
    uint32_t cur = VOL_ROOT;
    size_t pos = 0;
    while (pos < path.size()) {
        // find gives npos for the last component, which min turns into the path's end; pos then
        // lands one past the end and the loop stops.
        size_t end = std::min(path.find('/', pos), path.size());
        std::string_view comp = path.substr(pos, end - pos);
        size_t start = pos;
        pos = end + 1;
        if (comp.empty()) {
            continue;
        }
        Status st = vol_lookupat(vol, cur, comp, &cur);
        if (st.error == ENOTDIR) {
            // ENOTDIR means that what comes before comp is not a directory, so that part is named:
            // in "/f/x" comp starts at 3, and the first 2 characters, "/f", are reported.
            std::string_view up = path.substr(0, start > 1 ? start - 1 : start);
            return {ENOTDIR, vol_escape(up) + ": " + strerror(ENOTDIR)};
        }
        // Here comp itself is at fault and is included in the name: for "/nodir/x" end is 6, which
        // gives "/nodir".
        if (st.error == ENOENT || st.error == ENAMETOOLONG) {
            return {st.error, vol_escape(path.substr(0, end)) + ": " + strerror(st.error)};
        }
        if (!st.ok()) {
            return st;
        }
    }
    Stat s;
    // The loop skips the empty part after a trailing slash, so "/f/" gets here with the file's
    // inode and has to be refused by type.
    if (trailingslash(path)) {
        Status st = vol_stat(vol, cur, &s);
        if (!st.ok()) {
            return st;
        }
        if (s.type != Type::Dir) {
            return {ENOTDIR, vol_escape(path) + ": " + strerror(ENOTDIR)};
        }
    }
    *ino = cur;
    return {};
}

// Splits a volume path into its parent directory's inode and the last name. With a
// trailing slash, the last name is a directory if it exists.
Status parentof(Volume &vol, std::string_view path, uint32_t *dir, std::string *name) {
    // Kept because the slashes are stripped from path next, while the check at the end needs to
    // know that they were there.
    std::string_view whole = path;
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    size_t slash = path.rfind('/');
    // "a/b/c" splits into "a/b" and "c". For "c" and "/c" the parent part is empty, which lookup
    // takes as the root.
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view up = slash == std::string_view::npos ? "" : path.substr(0, slash);
    // An empty path, "/" and "//" have no last name that could be made, removed or renamed, so
    // they are refused here for all callers.
    if (last.empty() || path == "/") {
        return {EINVAL, vol_escape(path) + ": names the root directory"};
    }
    *name = std::string(last);
    Status st = lookup(vol, up, dir);
    uint32_t ino;
    // "x/" is refused with ENOTDIR when x is a file, but a missing x is fine, since the caller may
    // be about to make it. ino is only scratch space here.
    if (st.ok() && trailingslash(whole)) {
        st = lookup(vol, whole, &ino);
        if (st.error == ENOENT) {
            st = {};
        }
    }
    return st;
}

// Trailing slashes do not count: "a/b/" gives "b". The root gives an empty string, which cmd_get
// has to catch.
std::string basename_(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Adds a slash only where one is needed: "" and "x" give "x", "/" and "x" give "/x", and both "d"
// and "d/" give "d/x".
std::string joinpath(std::string_view dir, std::string_view name) {
    if (dir.empty() || dir == "/") {
        return std::string(dir) + std::string(name);
    }
    return std::string(dir) + (dir.back() == '/' ? "" : "/") + std::string(name);
}

// Where a command that takes a target puts something called name: into target when that is
// an existing directory, else at target itself.
Status targetof(Volume &vol, std::string_view target, const std::string &name, uint32_t *dir,
                std::string *newname) {
    uint32_t t;
    Status st = lookup(vol, target, &t);
    if (st.ok()) {
        Stat s;
        st = vol_stat(vol, t, &s);
        // An existing file as the target falls through to parentof and yields its own directory
        // and name, so the volume call made afterwards decides what happens to it.
        if (st.ok() && s.type == Type::Dir) {
            *dir = t;
            *newname = name;
            return {};
        }
    }
    // A trailing slash asks for a directory: nothing is made in its name.
    if (!st.ok() && (st.error != ENOENT || trailingslash(target))) {
        return st;
    }
    return parentof(vol, target, dir, newname);
}

// ---- reading commands

int cmd_info(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (!ops.empty()) {
        tools_say(PROG, "info takes nothing after the image");
        return EXIT_USAGEERR;
    }
    Usage u;
    std::vector<Skipped> skipped;
    // Damaged parts that come back in skipped do not stop the command: the totals are still
    // printed, and the status becomes 1.
    Status st = vol_usage(*c.vol, &u, &skipped);
    if (!st.ok()) {
        return failed(st);
    }
    int rc = sayskipped(skipped) ? EXIT_FAILED : EXIT_OK;
    uint32_t mapblocks = OCHRE_FREEMAPBLOCKS(u.fs.nblocks);
    if (c.json) {
        // json_field writes the key and its quotes itself and adds a second key, label_bytes, when
        // the name is not valid UTF-8. The format string therefore has a bare %s there.
        printf("{%s, \"blocks\": %u, \"bitmap_blocks\": %u, \"used\": %u, "
               "\"free\": %u, \"directories\": %llu, \"files\": %llu, \"bytes\": %llu}\n",
               json_field("label", u.fs.label).c_str(), u.fs.nblocks, mapblocks, u.fs.used,
               u.fs.free, static_cast<unsigned long long>(u.dirs),
               static_cast<unsigned long long>(u.files), static_cast<unsigned long long>(u.bytes));
        return rc;
    }
    printf("volume name:   %s\n", vol_escape(u.fs.label).c_str());
    printf("blocks:        %u of 512 bytes (%u bitmap blocks)\n", u.fs.nblocks, mapblocks);
    printf("used:          %u\n", u.fs.used);
    printf("free:          %u\n", u.fs.free);
    printf("directories:   %llu\n", static_cast<unsigned long long>(u.dirs));
    printf("files:         %llu (%llu bytes)\n", static_cast<unsigned long long>(u.files),
           static_cast<unsigned long long>(u.bytes));
    return rc;
}

struct Listed {
    std::string name;
    Stat st;
};

// The caller keeps first across calls: in JSON it leaves out the separator before the first object
// only, also across directories with -R. The long form's columns are type, links, size, inode
// number and name.
void printentry(const Ctx &c, bool longform, const std::string &path, const Listed &l,
                bool &first) {
    if (c.json) {
        printf("%s{%s, %s, \"ino\": %u, \"type\": \"%s\", \"links\": %u, "
               "\"size\": %u}",
               first ? "" : ",\n ", json_field("path", path).c_str(),
               json_field("name", l.name).c_str(), l.st.ino, typename_(l.st.type), l.st.links,
               l.st.size);
    } else if (longform) {
        printf("%c %5u %6u %10u %s\n", l.st.type == Type::Dir ? 'd' : '-', l.st.links, l.st.size,
               l.st.ino, vol_escape(l.name).c_str());
    } else {
        printf("%s\n", vol_escape(l.name).c_str());
    }
    first = false;
}

int cmd_ls(Ctx &c, const std::string &flags, std::vector<std::string> &ops) {
    if (ops.size() > 1) {
        tools_say(PROG, "ls takes one path");
        return EXIT_USAGEERR;
    }
    std::string top = ops.empty() ? "/" : ops[0];
    bool longform = has(flags, 'l');
    bool recursive = has(flags, 'R');
    uint32_t ino;
    // Looked up before the opening bracket is printed, so a wrong path leaves standard output
    // empty.
    Status st = lookup(*c.vol, top, &ino);
    if (!st.ok()) {
        return failed(st);
    }
    bool first = true;
    if (c.json) {
        printf("[");
    }
    Stat s;
    st = vol_stat(*c.vol, ino, &s);
    if (st.ok() && s.type == Type::File) {
        printentry(c, longform, top, {basename_(top), s}, first);
        printf(c.json ? "]\n" : "");
        return EXIT_OK;
    }
    bool header = false;
    bool anyskipped = false;
    WalkCalls calls;
    // Each directory's entries by name, a damaged one reported after the listing it is in.
    calls.enter = [&](const WalkDir &d, const Status &listed, std::vector<WalkEntry> &es) {
        std::string path = d.path();
        std::vector<Skipped> skipped;
        // EUCLEAN for the directory itself is noted and the entries that were read are still
        // listed; another error ends the walk. Single entries are treated the same way below.
        if (listed.error == EUCLEAN) {
            skipped.push_back({path, listed});
        } else if (!listed.ok()) {
            return listed;
        }
        size_t shown = 0;
        // Moves the good entries to the front, keeping their order. For good, damaged, good: shown
        // is 1 when k is 2, so the third entry goes to slot 1 and the list is cut to two. The test
        // against k avoids moving an entry onto itself.
        for (size_t k = 0; k < es.size(); k++) {
            if (es[k].why.error == EUCLEAN) {
                skipped.push_back({joinpath(path, es[k].name), es[k].why});
            } else if (!es[k].why.ok()) {
                return es[k].why;
            } else if (shown++ != k) {
                es[shown - 1] = std::move(es[k]);
            }
        }
        es.resize(shown);
        // Compares bytes, so the order does not depend on the user's locale.
        std::sort(es.begin(), es.end(),
                  [](const WalkEntry &a, const WalkEntry &b) { return a.name < b.name; });
        if (recursive && !c.json) {
            printf("%s%s:\n", header ? "\n" : "", vol_escape(path).c_str());
            header = true;
        }
        for (const WalkEntry &e : es) {
            printentry(c, longform, joinpath(path, e.name), {e.name, e.st}, first);
        }
        if (!skipped.empty()) {
            fflush(stdout); // a terminal shows the report after the listing it belongs to
            anyskipped |= sayskipped(skipped);
        }
        return Status{};
    };
    calls.entry = [&](const WalkDir &d, const WalkEntry &, bool *descend) {
        *descend = recursive || d.up == nullptr;
        return Status{};
    };
    WalkOptions opt;
    opt.top = top;
    // After a failed stat the walk is skipped, but the closing bracket is still printed, so the
    // JSON array is ended before the failure is reported.
    if (st.ok()) {
        st = vol_walk(*c.vol, ino, calls, opt);
    }
    if (c.json) {
        printf("]\n");
    }
    if (!st.ok()) {
        return failed(st);
    }
    return anyskipped ? EXIT_FAILED : EXIT_OK;
}

// A path, or "#INO" for an inode by number (reachable or not).
Status resolve(Volume &vol, const std::string &what, uint32_t *ino) {
    // "#12" is inode 12. A file whose name starts with '#' is still reached by writing "/#12".
    if (!what.empty() && what[0] == '#') {
        char *end;
        errno = 0;
        unsigned long v = strtoul(what.c_str() + 1, &end, 10);
        // "#" alone would leave end at the terminator and read as 0, so the length is tested too.
        // The explicit limit matters where unsigned long is wider than 32 bits; where it is not,
        // errno reports the overflow.
        if (what.size() < 2 || *end != '\0' || errno != 0 || v > 0xFFFFFFFFul) {
            return {EINVAL, vol_escape(what) + ": not an inode number"};
        }
        *ino = static_cast<uint32_t>(v);
        return {};
    }
    return lookup(vol, what, ino);
}

// The numbers of v up to its last that is not 0, joined by sep.
std::string numberlist(const std::vector<uint32_t> &v, const char *sep) {
    // Zeros inside the list stay, so the positions remain right: {5, 0, 7, 0, 0} gives "5, 0, 7",
    // and a list of zeros gives an empty string.
    size_t n = v.size();
    while (n > 0 && v[n - 1] == 0) {
        n--;
    }
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += (i == 0 ? "" : sep) + std::to_string(v[i]);
    }
    return out;
}

int cmd_stat(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.size() != 1) {
        tools_say(PROG, "stat takes one path or #INODE");
        return EXIT_USAGEERR;
    }
    uint32_t ino;
    Status st = resolve(*c.vol, ops[0], &ino);
    Stat s;
    if (st.ok()) {
        st = vol_stat(*c.vol, ino, &s);
    }
    if (!st.ok()) {
        return failed(st);
    }
    BlockMap map;
    // The block map is fetched before anything is printed, so a failure here leaves no
    // half-written output.
    st = vol_blockmap(*c.vol, ino, &map);
    if (!st.ok()) {
        return failed(st);
    }
    if (c.json) {
        printf("{\"ino\": %u, \"type\": \"%s\", \"links\": %u, \"size\": %u, \"blocks\": %u, "
               "\"direct\": [%s], \"indirect\": %u, \"indirect_pointers\": [%s]}\n",
               s.ino, typename_(s.type), s.links, s.size, s.blocks,
               numberlist(map.direct, ", ").c_str(), map.indirect,
               numberlist(map.indirectptrs, ", ").c_str());
        return EXIT_OK;
    }
    printf("inode:  %u\ntype:   %s\nlinks:  %u\nsize:   %u\nblocks: %u\n", s.ino, typename_(s.type),
           s.links, s.size, s.blocks);
    printf("direct: %s\nindirect: %u\n", numberlist(map.direct, " ").c_str(), map.indirect);
    if (map.indirect != 0) {
        printf("indirect pointers: %s\n", numberlist(map.indirectptrs, " ").c_str());
    }
    return EXIT_OK;
}

int cmd_cat(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.empty()) {
        tools_say(PROG, "cat takes at least one path");
        return EXIT_USAGEERR;
    }
    for (const std::string &p : ops) {
        uint32_t ino;
        Status st = lookup(*c.vol, p, &ino);
        // The first path that fails ends the command; the files before it have already been
        // written out.
        if (!st.ok()) {
            return failed(st);
        }
        std::vector<char> buf(65536);
        // Reads on until a call returns less than a full buffer. A file of 70,000 bytes takes two
        // reads, 65,536 and 4,464; one of exactly 65,536 needs a second read that returns 0.
        for (uint64_t off = 0;; off += buf.size()) {
            size_t got;
            st = vol_read(*c.vol, ino, off, buf.data(), buf.size(), &got);
            if (!st.ok()) {
                return failedat(p, st);
            }
            if (got > 0 && fwrite(buf.data(), 1, got, stdout) != got) {
                tools_say(PROG, "standard output: %s", strerror(errno));
                return EXIT_FAILED;
            }
            if (got < buf.size()) {
                break;
            }
        }
    }
    return EXIT_OK;
}

int cmd_get(Ctx &c, const std::string &flags, std::vector<std::string> &ops) {
    if (ops.size() != 2) {
        tools_say(PROG, "get takes a path on the volume and a host destination");
        return EXIT_USAGEERR;
    }
    uint32_t ino;
    Status st = lookup(*c.vol, ops[0], &ino);
    Stat s;
    if (st.ok()) {
        st = vol_stat(*c.vol, ino, &s);
    }
    if (!st.ok()) {
        return failed(st);
    }
    if (s.type == Type::Dir && !has(flags, 'r')) {
        tools_say(PROG, "%s: is a directory (use -r)", vol_escape(ops[0]).c_str());
        return EXIT_FAILED;
    }
    std::string dest = ops[1];
    struct stat hs;
    // An existing host directory receives the copy under the source's last name: "get IMAGE /a/b
    // out" writes out/b.
    if (stat(dest.c_str(), &hs) == 0 && S_ISDIR(hs.st_mode)) {
        std::string name = basename_(ops[0]);
        // The root has no name of its own, and "." or ".." would lead the copy to the destination
        // itself or to its parent, so the user has to give a name.
        if (ino == VOL_ROOT || name == "." || name == "..") {
            tools_say(PROG, "%s: exists; give a new name for the copy of the root",
                      vol_escape(dest).c_str());
            return EXIT_FAILED;
        }
        dest = joinpath(dest, name);
    }
    std::string from = ops[0];
    while (from.size() > 1 && from.back() == '/') {
        from.pop_back();
    }
    ExportCounts counts;
    st = host_export(*c.vol, ino, from, dest, &counts);
    // Reported before the status is looked at, so entries passed over are named even when the copy
    // then broke off.
    bool skipped = sayskipped(counts.skipped);
    if (!st.ok()) {
        return failed(st);
    }
    return skipped ? EXIT_FAILED : EXIT_OK;
}

// ---- changing commands

// Runs a change of several steps on a rehearsal of the volume first: a step that would fail
// is reported from there, with its own message, before the image is written.
int rehearsed(Ctx &c, bool several, const std::function<int(Volume &)> &change) {
    // change can run twice, first on the rehearsal and then on the real volume, so it must not use
    // up or alter what it captures. A change of one step goes straight to the real volume.
    if (several) {
        VolumeHandle dry;
        Status st = vol_rehearse(*c.vol, &dry);
        if (!st.ok()) {
            return failed(st);
        }
        // change has printed the reason already, so only the status is passed on, and the real
        // volume has not been given to change yet.
        if (int rc = change(*dry); rc != EXIT_OK) {
            return rc;
        }
    }
    return change(*c.vol);
}

int cmd_put(Ctx &c, const std::string &flags, std::vector<std::string> &ops) {
    if (ops.size() < 2) {
        tools_say(PROG, "put takes host sources and a path on the volume");
        return EXIT_USAGEERR;
    }
    std::string target = ops.back();
    ops.pop_back();
    uint32_t t;
    Status st = lookup(*c.vol, target, &t);
    Stat s;
    if (st.ok()) {
        st = vol_stat(*c.vol, t, &s);
    }
    // A failed lookup is not yet an error: a target that does not exist is the normal case for a
    // new name, and parentof below reports a path that leads nowhere.
    bool intodir = st.ok() && s.type == Type::Dir;
    if (!st.ok() && trailingslash(target)) {
        return failed(st); // lookup refuses a file or nothing where a directory is asked for
    }
    uint32_t dir = t;
    HostTree tree;
    if (intodir) {
        // All sources are gathered in one tree, under their own last names, before the volume is
        // changed. A source that cannot be scanned stops the command with nothing written.
        for (const std::string &src : ops) {
            st = host_scan(tree, src, basename_(src), has(flags, 'r'));
            if (!st.ok()) {
                return failed(st);
            }
        }
    } else {
        // Without a directory to hold them, several sources would all have to take the one name in
        // target.
        if (ops.size() != 1) {
            tools_say(PROG, "%s: not a directory", vol_escape(target).c_str());
            return EXIT_FAILED;
        }
        std::string name;
        st = parentof(*c.vol, target, &dir, &name);
        if (!st.ok()) {
            return failed(st);
        }
        st = host_scan(tree, ops[0], name, has(flags, 'r'));
        if (!st.ok()) {
            return failed(st);
        }
    }
    // More than one node, from several sources or from a directory with contents, means several
    // steps and so a rehearsal.
    return rehearsed(c, tree.nodes.size() > 1, [&](Volume &v) {
        Status s = host_import(v, tree, dir);
        return s.ok() ? EXIT_OK : failed(s);
    });
}

int makedirs(Volume &vol, bool parents, const std::vector<std::string> &ops) {
    for (const std::string &p : ops) {
        // Without -p the parent has to exist already, and errors of vol_mkdir are reported under
        // the whole path as given.
        if (!parents) {
            uint32_t dir;
            std::string name;
            Status st = parentof(vol, p, &dir, &name);
            if (!st.ok()) {
                return failed(st);
            }
            st = vol_mkdir(vol, dir, name, nullptr);
            if (!st.ok()) {
                return failedat(p, st);
            }
            continue;
        }
        uint32_t cur = VOL_ROOT;
        size_t pos = 0;
        while (pos < p.size()) {
            size_t end = std::min(p.find('/', pos), p.size());
            std::string comp = p.substr(pos, end - pos);
            pos = end + 1;
            // An empty part or "." stays in the current directory and must not be made as an
            // entry.
            if (comp.empty() || comp == ".") {
                continue;
            }
            uint32_t next;
            Status st = vol_lookupat(vol, cur, comp, &next);
            // Only a missing component is made; an existing one is accepted if the check below
            // finds a directory. Running "mkdir -p" twice with the same path therefore succeeds.
            if (st.error == ENOENT) {
                st = vol_mkdir(vol, cur, comp, &next);
            }
            Stat s;
            if (st.ok()) {
                st = vol_stat(vol, next, &s);
            }
            if (st.ok() && s.type != Type::Dir) {
                st = {ENOTDIR, ""};
            }
            if (!st.ok()) {
                // Names the path up to the component that failed: for "a/f/x" where f is a file,
                // end is 3 and "a/f" is reported.
                return failedat(p.substr(0, end), st);
            }
            cur = next;
        }
    }
    return EXIT_OK;
}

int cmd_mkdir(Ctx &c, const std::string &flags, std::vector<std::string> &ops) {
    if (ops.empty()) {
        tools_say(PROG, "mkdir takes at least one path");
        return EXIT_USAGEERR;
    }
    // With -p one path can make several directories, so it counts as several steps even with a
    // single operand.
    return rehearsed(c, ops.size() > 1 || has(flags, 'p'),
                     [&](Volume &v) { return makedirs(v, has(flags, 'p'), ops); });
}

// Removes a directory (at path) and everything below it, files first, each directory once it
// is empty. A directory met twice has a second name, which would be left naming a free inode.
Status removetree(Volume &vol, uint32_t parent, const std::string &name, uint32_t ino,
                  const std::string &path) {
    WalkCalls calls;
    // Files are unlinked as soon as their directory is entered, and es is cut down to the
    // subdirectories; leave removes the directory itself later. Damage in the list or in an entry
    // stops the removal, unlike in ls, which skips it.
    calls.enter = [&](const WalkDir &d, const Status &listed, std::vector<WalkEntry> &es) {
        if (!listed.ok()) {
            return listed;
        }
        std::vector<WalkEntry> dirs;
        for (WalkEntry &e : es) {
            if (!e.why.ok()) {
                return e.why;
            }
            if (e.st.type == Type::File) {
                Status st = vol_unlink(vol, d.ino, e.name);
                if (!st.ok()) {
                    return st;
                }
            } else if (e.entered) {
                return Status{EUCLEAN, vol_escape(joinpath(d.path(), e.name)) +
                                           ": directory inode " + std::to_string(e.ino) +
                                           " is named twice in the tree (run fsck.ochre)"};
            } else {
                dirs.push_back(std::move(e));
            }
        }
        // The last directory first.
        es.assign(std::make_move_iterator(dirs.rbegin()), std::make_move_iterator(dirs.rend()));
        return Status{};
    };
    calls.entry = [](const WalkDir &, const WalkEntry &e, bool *descend) {
        *descend = true;
        return e.why;
    };
    calls.leave = [&](const WalkDir &d) {
        // The top directory has no parent in the walk, so the parent and name found by the caller
        // are used for it; directories below carry their own.
        return d.parent == 0 ? vol_rmdir(vol, parent, name) : vol_rmdir(vol, d.parent, d.name);
    };
    WalkOptions opt;
    opt.top = path;
    return vol_walk(vol, ino, calls, opt);
}

int removepaths(Volume &vol, bool recursive, const std::vector<std::string> &ops) {
    for (const std::string &p : ops) {
        uint32_t dir, ino;
        std::string name;
        // Removal works on a directory and a name, not on the inode alone: a file can have several
        // names, and only this one is to go.
        Status st = parentof(vol, p, &dir, &name);
        if (!st.ok()) {
            return failed(st);
        }
        st = vol_lookupat(vol, dir, name, &ino);
        Stat s;
        if (st.ok()) {
            st = vol_stat(vol, ino, &s);
        }
        if (!st.ok()) {
            return failedat(p, st);
        }
        if (s.type == Type::File) {
            st = vol_unlink(vol, dir, name);
        } else if (!recursive) {
            st = vol_rmdir(vol, dir, name);
            if (st.error == ENOTEMPTY) {
                tools_say(PROG, "%s: directory not empty (use -r)", vol_escape(p).c_str());
                return EXIT_FAILED;
            }
        } else {
            st = removetree(vol, dir, name, ino, p);
        }
        if (!st.ok()) {
            return failedat(p, st);
        }
    }
    return EXIT_OK;
}

int cmd_rm(Ctx &c, const std::string &flags, std::vector<std::string> &ops) {
    if (ops.empty()) {
        tools_say(PROG, "rm takes at least one path");
        return EXIT_USAGEERR;
    }
    return rehearsed(c, ops.size() > 1 || has(flags, 'r'),
                     [&](Volume &v) { return removepaths(v, has(flags, 'r'), ops); });
}

int cmd_mv(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.size() != 2) {
        tools_say(PROG, "mv takes a path and its new path");
        return EXIT_USAGEERR;
    }
    uint32_t fromdir, todir;
    std::string fromname, toname;
    // A path that does not lead anywhere is named by its own message.
    Status st = parentof(*c.vol, ops[0], &fromdir, &fromname);
    if (st.ok()) {
        // "mv IMAGE a/x d" moves to d/x when d is a directory; otherwise d is the new name. The
        // source is split first because its last name is needed for this.
        st = targetof(*c.vol, ops[1], fromname, &todir, &toname);
    }
    if (!st.ok()) {
        return failed(st);
    }
    st = vol_rename(*c.vol, fromdir, fromname, todir, toname);
    return st.ok() ? EXIT_OK : failedat(ops[0], st);
}

int cmd_ln(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.size() != 2) {
        tools_say(PROG, "ln takes a file and its new path");
        return EXIT_USAGEERR;
    }
    uint32_t ino, dir;
    std::string name;
    Status st = lookup(*c.vol, ops[0], &ino);
    if (st.ok()) {
        st = targetof(*c.vol, ops[1], basename_(ops[0]), &dir, &name);
    }
    if (!st.ok()) {
        return failed(st);
    }
    st = vol_link(*c.vol, ino, dir, name);
    // Worded here because failedat does not list EPERM and would print the volume's own message.
    if (st.error == EPERM) {
        tools_say(PROG, "%s: is a directory; a directory cannot have another link",
                  vol_escape(ops[0]).c_str());
        return EXIT_FAILED;
    }
    return st.ok() ? EXIT_OK : failedat(ops[1], st);
}

int cmd_label(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.size() > 1) {
        tools_say(PROG, "label takes at most one name");
        return EXIT_USAGEERR;
    }
    // Showing the name needs no write access: runcommand opens the image read-only when no operand
    // is given.
    if (ops.empty()) {
        printf("%s\n", vol_escape(vol_label(*c.vol)).c_str());
        return EXIT_OK;
    }
    Status st = vol_setlabel(*c.vol, ops[0]);
    return st.ok() ? EXIT_OK : failed(st);
}

// Free blocks may hold anything, so releasing them changes nothing the volume says; from an
// image file they then read as zeros.
int cmd_trim(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (!ops.empty()) {
        tools_say(PROG, "trim takes nothing after the image");
        return EXIT_USAGEERR;
    }
    // The second number of a pair is the run's length: lengths 5 and 3 are reported as 8 free
    // blocks in 2 runs. Wrong runs would release data in use, which is why runcommand checks the
    // volume first unless --force was given.
    std::vector<std::pair<uint32_t, uint32_t>> runs = vol_freeruns(*c.vol);
    Status st = trim_runs(c.image, runs);
    if (!st.ok()) {
        return failed(st);
    }
    uint64_t blocks = 0;
    for (const auto &r : runs) {
        blocks += r.second;
    }
    printf("%llu free blocks in %zu runs given back to the host\n",
           static_cast<unsigned long long>(blocks), runs.size());
    return EXIT_OK;
}

// The length of an image file that resize lengthened before its change, else 0.
uint64_t resizelengthened = 0;

// A size in blocks, or in bytes with a suffix K, M or G.
bool resizesize(const std::string &text, uint64_t *blocks) {
    // The test for empty comes first because back() on an empty string is undefined. "2M" is
    // parsed as bytes, "4096" as blocks.
    bool bytes = !text.empty() && strchr("KkMmGg", text.back()) != nullptr;
    return tools_parsesize(text.c_str(), bytes, blocks);
}

int cmd_resize(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    uint64_t blocks;
    if (ops.size() != 1 || !resizesize(ops[0], &blocks)) {
        tools_say(PROG, "resize takes a size in blocks, or in bytes with K, M or G");
        return EXIT_USAGEERR;
    }
    ResizeResult r;
    std::vector<std::string> inway;
    Status st = vol_resize(vol_device(*c.vol), static_cast<uint32_t>(blocks), &r, &inway);
    // The length is cut back only if nothing was written, since after a write the volume may
    // already rely on the added blocks. Zero in resizelengthened means that the file was not
    // lengthened for this run.
    if (!st.ok() && !r.wrote && resizelengthened != 0) {
        // Refused before its first write: the image gets its length back.
        if (truncate(c.image, static_cast<off_t>(resizelengthened)) != 0) {
            tools_say(PROG, "%s: cannot restore the image's length: %s", c.image, strerror(errno));
        }
    }
    if (st.error == EBUSY) {
        std::string names;
        for (const std::string &p : inway) {
            names += (names.empty() ? "" : ", ") + vol_escape(p);
        }
        tools_say(PROG, "%s: cannot shrink to %u blocks: in use past the new end by %s", c.image,
                  r.newblocks, names.c_str());
        return EXIT_FAILED;
    }
    if (!st.ok()) {
        return failed(st);
    }
    struct stat hs;
    // After a shrink a regular file is cut to the new size, while a device is left alone. The
    // block count becomes off_t before the multiplication, so the product is not computed in 32
    // bits where off_t is wider.
    if (r.newblocks < r.oldblocks && stat(c.image, &hs) == 0 && S_ISREG(hs.st_mode) &&
        truncate(c.image, off_t{r.newblocks} * OCHRE_BLOCKSIZE) != 0) {
        tools_say(PROG, "%s: cannot shorten the image: %s", c.image, strerror(errno));
        return EXIT_FAILED;
    }
    printf("%u blocks, %u before", r.newblocks, r.oldblocks);
    printf(r.moved != 0 ? " (%u moved out of the way of the bitmap)\n" : "\n", r.moved);
    return EXIT_OK;
}

int cmd_orphans(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (!ops.empty()) {
        tools_say(PROG, "orphans takes nothing after the image");
        return EXIT_USAGEERR;
    }
    std::vector<Orphan> orphans;
    std::vector<Skipped> skipped;
    Status st = vol_orphans(*c.vol, &orphans, &skipped);
    if (!st.ok()) {
        return failed(st);
    }
    for (const Orphan &o : orphans) {
        // "#INO" is the form that stat accepts as its operand, so an orphan listed here can be
        // looked at further.
        printf("#%u %s: %llu files, %llu directories, %llu bytes\n", o.ino, typename_(o.type),
               static_cast<unsigned long long>(o.files), static_cast<unsigned long long>(o.dirs),
               static_cast<unsigned long long>(o.bytes));
    }
    // Pushes the list out before the skipped entries are reported, so the two appear in order on a
    // terminal.
    fflush(stdout);
    return sayskipped(skipped) ? EXIT_FAILED : EXIT_OK;
}

// Makes the directory for the orphans in dest: lost+found, or when the copied tree has an
// entry of that name, the first free one of lost+found.1, lost+found.2...
Status makelost(const std::string &dest, std::string *name) {
    // mkdir itself tests whether a name is free, so nothing can take the name between a check and
    // the making. With lost+found and lost+found.1 taken, the third try makes lost+found.2. An
    // error other than EEXIST ends the search.
    for (uint32_t k = 0; k <= VOL_MAXENTRIES; k++) {
        *name = k == 0 ? "lost+found" : "lost+found." + std::to_string(k);
        if (mkdir((dest + "/" + *name).c_str(), 0755) == 0) {
            return {};
        }
        if (errno != EEXIST || k == VOL_MAXENTRIES) {
            break;
        }
    }
    // Saved before the string work below, which may change errno.
    int e = errno;
    return {e, vol_escape(dest + "/" + *name) + ": " + strerror(e)};
}

int cmd_rescue(Ctx &c, const std::string &, std::vector<std::string> &ops) {
    if (ops.size() != 1) {
        tools_say(PROG, "rescue takes a host directory to create");
        return EXIT_USAGEERR;
    }
    // What the search passes over, the copies below meet again and report.
    std::vector<Orphan> orphans;
    std::vector<Skipped> passed;
    // The orphans are searched for first, so if that fails nothing has been made on the host.
    Status st = vol_orphans(*c.vol, &orphans, &passed);
    if (!st.ok()) {
        return failed(st);
    }
    const std::string &dest = ops[0];
    // all gathers the totals of the whole rescue, while one takes the counts of a single orphan's
    // copy. links is shared by the root's copy and the orphans' copies.
    ExportCounts all, one;
    ExportLinks links;
    st = host_export(*c.vol, VOL_ROOT, "/", dest, &all, &links);
    bool skipped = sayskipped(all.skipped);
    if (!st.ok()) {
        return failed(st);
    }
    if (all.dirs == 0 && mkdir(dest.c_str(), 0755) != 0) { // the root itself was skipped
        tools_say(PROG, "%s: %s", vol_escape(dest).c_str(), strerror(errno));
        return EXIT_FAILED;
    }
    std::string lost = "lost+found";
    // Made only when there are orphans, and after the tree has been copied, so that a lost+found
    // from the volume is already in place and is avoided.
    if (!orphans.empty() && !(st = makelost(dest, &lost)).ok()) {
        return failed(st);
    }
    for (const Orphan &o : orphans) {
        // An orphan has no name to go by, so its inode number serves: inode 12 is copied to "#12"
        // in the lost+found directory.
        std::string name = "#" + std::to_string(o.ino);
        st = host_export(*c.vol, o.ino, name, dest + "/" + lost + "/" + name, &one, &links);
        // The |= runs sayskipped for each orphan; a short-circuiting || on skipped would drop the
        // reports after the first damaged one.
        skipped |= sayskipped(one.skipped);
        if (!st.ok()) {
            return failed(st);
        }
        all.files += one.files;
        all.dirs += one.dirs;
        all.bytes += one.bytes;
    }
    std::string where = lost == "lost+found" ? "" : " (in " + lost + ": the tree has a lost+found)";
    printf("%llu files (%llu bytes) and %llu directories copied, %zu orphans among them%s\n",
           static_cast<unsigned long long>(all.files), static_cast<unsigned long long>(all.bytes),
           static_cast<unsigned long long>(all.dirs), orphans.size(), where.c_str());
    return skipped ? EXIT_FAILED : EXIT_OK;
}

// The order here is the order of the help text, and main looks names up in it. trim is marked as
// writing, though it changes nothing the volume says, so that the volume is checked before blocks
// are released.
const Command COMMANDS[] = {
    {"info", false, "j", "info [--json]", "the volume name, blocks used and free, files", cmd_info},
    {"ls", false, "lRj", "ls [-l] [-R] [--json] [PATH]", "list a directory", cmd_ls},
    {"stat", false, "j", "stat [--json] PATH|#INO", "show one inode and its block pointers",
     cmd_stat},
    {"cat", false, "", "cat PATH...", "write files to standard output", cmd_cat},
    {"get", false, "r", "get [-r] PATH DEST", "copy to the host", cmd_get},
    {"put", true, "r", "put [-r] SRC... PATH", "copy from the host", cmd_put},
    {"mkdir", true, "p", "mkdir [-p] PATH...", "make directories", cmd_mkdir},
    {"rm", true, "r", "rm [-r] PATH...", "remove files and empty directories (trees with -r)",
     cmd_rm},
    {"mv", true, "", "mv FROM TO", "move or rename", cmd_mv},
    {"ln", true, "", "ln FILE NEWPATH", "add a name for a file", cmd_ln},
    {"label", false, "", "label [NAME]", "show or set the volume name", cmd_label},
    {"resize", true, "", "resize BLOCKS|SIZE[K|M|G]", "grow or shrink the volume", cmd_resize},
    {"trim", true, "", "trim", "give the free blocks back to the host", cmd_trim},
    {"orphans", false, "", "orphans", "list what no path reaches", cmd_orphans},
    {"rescue", false, "", "rescue DESTDIR", "copy everything, orphans too, to the host",
     cmd_rescue},
};

void usage() {
    printf("Usage: ochrefs COMMAND IMAGE [ARG...]\n       ochrefs --help | --version\n\n");
    for (const Command &c : COMMANDS) {
        printf("  %-30s %s\n", c.usage, c.help);
    }
    printf("\nEvery command takes -h or --help. Read-only commands open the image read-only.\n"
           "A command that changes the volume first checks it as fsck.ochre -n does and\n"
           "refuses a damaged one; --force (before or after COMMAND) skips that check.\n"
           "Exit status: 0 done, 1 failed, 2 usage error.\n");
}

// A change to a damaged volume can hand a file's block or inode to another, so a changing
// command goes on only when the checker finds nothing to repair.
bool checkedclean(BlockDev &dev, const char *image) {
    std::string why;
    // Damaged and Failed both refuse, since a check that could not run proves nothing about the
    // volume. The message is printed here, so callers only pass the failure on.
    switch (precheck_run(dev, &why)) {
    case PrecheckVerdict::Clean:
        return true;
    case PrecheckVerdict::Damaged:
        tools_say(PROG,
                  "%s: the volume has problems, so nothing was changed; run fsck.ochre on it "
                  "first (--force changes it anyway, at the risk of losing files)",
                  image);
        return false;
    case PrecheckVerdict::Failed:
        break;
    }
    tools_say(PROG,
              "%s: cannot check the volume before changing it (%s), so nothing was changed; "
              "run fsck.ochre on it first (--force skips the check)",
              image, why.c_str());
    return false;
}

// A grow of an image file needs the file at its new length before the volume is opened on it:
// the volume is checked first (unless forced), then reopened lengthened. Anything the command
// will refuse leaves the length as it was.
Status resizeopen(const char *image, const std::vector<std::string> &ops, bool *force,
                  std::unique_ptr<BlockDev> *dev) {
    Status st = tools_opendev(image, DevAccess::ReadWrite, dev);
    uint64_t blocks;
    struct stat hs;
    // In these cases the first opening, or its failure, is returned and nothing is lengthened; a
    // bad or missing size is left for cmd_resize to report. With 512-byte blocks and a file of
    // 1,048,576 bytes, "resize IMAGE 2048" returns here, while 4096 asks for 2,097,152 bytes and
    // goes on.
    if (!st.ok() || ops.size() != 1 || !resizesize(ops[0], &blocks) || stat(image, &hs) != 0 ||
        !S_ISREG(hs.st_mode) || blocks * OCHRE_BLOCKSIZE <= static_cast<uint64_t>(hs.st_size)) {
        return st;
    }
    // The check has to come before the file's length changes. Setting force afterwards keeps
    // runcommand from checking a second time.
    if (!*force && !checkedclean(**dev, image)) {
        return {ECANCELED, ""}; // reported
    }
    *force = true; // checked now
    // The first opening is given up before the file is opened again at its new length.
    dev->reset();
    // Tells cmd_resize which length to go back to if the change is refused before its first write.
    resizelengthened = static_cast<uint64_t>(hs.st_size);
    return tools_openformat(image, false, blocks * OCHRE_BLOCKSIZE, dev);
}

int runcommand(const Command &cmd, int argc, char **argv, bool force) {
    // argv: COMMAND [OPTIONS] IMAGE [ARG...]; options may come anywhere before "--".
    static const option LONGOPTS[] = {{"json", no_argument, nullptr, 'j'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"force", no_argument, nullptr, 'F'},
                                      {nullptr, 0, nullptr, 0}};
    // Whether the command can change a volume at all, which decides if --force is accepted; writes
    // below is about this one call. "label IMAGE --force" is therefore allowed, though it only
    // reads.
    bool changes = cmd.writes || std::string(cmd.name) == "label";
    std::string trycmd = std::string(PROG) + " " + cmd.name;
    if (force && !changes) {
        return cli_usageerror(PROG, trycmd.c_str(), EXIT_USAGEERR, "%s: unknown option '--force'",
                              cmd.name);
    }
    // -h as well as --help, after any command.
    std::string letters = "h";
    // --json has no short form: 'j' is kept out of the letters, so "-j" is an unknown option. In
    // opts it only says that the command takes --json.
    for (const char *p = cmd.opts; *p != '\0'; p++) {
        if (*p != 'j') {
            letters += *p;
        }
    }
    std::string flags;
    // Starts getopt at the first argument after the command name, which is argv[0] here.
    optind = 1;
    opterr = 0;
    int c;
    // There is no leading '+' in letters, so getopt moves operands behind the options: "ls IMAGE
    // -l /d" works, and IMAGE is at optind when the loop ends.
    while ((c = getopt_long(argc, argv, letters.c_str(), LONGOPTS, nullptr)) != -1) {
        if (c == 'h') {
            printf("Usage: ochrefs %s\n       (IMAGE comes right after the command)\n  %s\n",
                   cmd.usage, cmd.help);
            return cli_finish(PROG, EXIT_FAILED);
        }
        if (c == 'F' && changes) {
            force = true;
            continue;
        }
        // An option that getopt knows but this command does not take is reported as unknown too.
        // --force and --json have no argument, so the one just read is argv[optind - 1].
        if (c == '?' || c == 'F' || (c == 'j' && strchr(cmd.opts, 'j') == nullptr)) {
            return cli_usageerror(
                PROG, trycmd.c_str(), EXIT_USAGEERR, "%s: unknown option '%s'", cmd.name,
                vol_escape(c == '?' ? cli_badoption(argv, c) : argv[optind - 1]).c_str());
        }
        flags += static_cast<char>(c);
    }
    if (optind >= argc) {
        return cli_usageerror(PROG, trycmd.c_str(), EXIT_USAGEERR, "%s: no image given", cmd.name);
    }
    Ctx ctx;
    ctx.image = argv[optind];
    ctx.json = has(flags, 'j');
    std::vector<std::string> ops(argv + optind + 1, argv + argc);
    bool writes = cmd.writes || (std::string(cmd.name) == "label" && !ops.empty());
    std::unique_ptr<BlockDev> dev;
    Status ds =
        std::string(cmd.name) == "resize"
            ? resizeopen(ctx.image, ops, &force, &dev)
            : tools_opendev(ctx.image, writes ? DevAccess::ReadWrite : DevAccess::ReadOnly, &dev);
    if (!ds.ok()) {
        // An empty message means that resizeopen has already had the reason printed.
        if (!ds.message.empty()) {
            tools_say(PROG, "%s", ds.message.c_str());
        }
        return EXIT_FAILED;
    }
    // The check works on the bare device, so it has to come before vol_opendev takes dev over.
    if (writes && !force && !checkedclean(*dev, ctx.image)) {
        return EXIT_FAILED;
    }
    Status st = vol_opendev(std::move(dev), &ctx.vol);
    if (!st.ok()) {
        return failed(st);
    }
    int rc = cmd.run(ctx, flags, ops);
    // Buffered output may fail only when it is flushed, for example on a full disk; without this
    // test the command could end with 0 although its output was lost.
    if (fflush(stdout) != 0) {
        tools_say(PROG, "standard output: %s", strerror(errno));
        rc = EXIT_FAILED;
    }
    // The volume is closed after a failed command too. A failing close turns even a success into
    // status 1; otherwise rc stays as it was.
    st = vol_close(std::move(ctx.vol));
    if (!st.ok()) {
        failed(st);
        rc = EXIT_FAILED;
    }
    return rc;
}

} // namespace

int main(int argc, char **argv) {
    if (!stdfds_ensure()) {
        _exit(EXIT_FAILED);
    }
    if (argc < 2) {
        return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "no command given");
    }
    // --force may come before the command name as well as among its options.
    bool force = argc > 2 && strcmp(argv[1], "--force") == 0;
    // Shifts the option out, so the command name is at argv[1] as it is without it. With "ochrefs
    // --force" alone argc is 2, so the word is not taken as the option and ends as an unknown
    // command.
    if (force) {
        argc--;
        argv++;
    }
    std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        usage();
        return cli_finish(PROG, EXIT_FAILED);
    }
    if (first == "--version" || first == "-V") {
        return cli_version(PROG, EXIT_FAILED);
    }
    for (const Command &cmd : COMMANDS) {
        if (first == cmd.name) {
            // argv + 1 puts the command name in argv[0], the place getopt skips.
            return runcommand(cmd, argc - 1, argv + 1, force);
        }
    }
    return cli_usageerror(PROG, PROG, EXIT_USAGEERR, "unknown command '%s'",
                          vol_escape(first).c_str());
}
