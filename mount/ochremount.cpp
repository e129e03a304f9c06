// ochremount: serves an ochre volume through FUSE until it is unmounted.
#include "cli.h"
#include "mountfs.h"
#include "mountopts.h"
#include "precheck.h"
#include "stdfds.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int EXIT_MOUNTFAIL = 1;
constexpr int EXIT_BADUSAGE = 2;

// A value inside a FUSE -o list: commas and backslashes are escaped with a backslash.
std::string mount_escape(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == ',' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The FUSE side of the mount, set up before the image is opened so that options FUSE refuses
// are a wrong command line, not a failed mount.
struct FuseSetup {
    std::vector<std::string> words;
    std::vector<char *> argv;
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    struct fuse_cmdline_opts cmdline {};
    struct fuse_session *se = nullptr;

    ~FuseSetup() {
        if (se != nullptr) {
            fuse_session_destroy(se);
        }
        free(cmdline.mountpoint);
        fuse_opt_free_args(&args);
    }
};

// The FUSE arguments: the image's absolute path as the mount's source (so that mount(8)
// and findmnt name it from anywhere), "fuse.ochre" as its type, the loop's options
// (-s, -o max_threads=, -o clone_fd) and whatever else was given for FUSE.
bool fuse_setup(const ochre::MountOptions &opts, FuseSetup *fs) {
    char *abs = realpath(opts.image.c_str(), nullptr);
    std::string source = abs != nullptr ? abs : opts.image; // an open that fails says why
    free(abs);
    fs->words = {"ochremount", "-o", "fsname=" + mount_escape(source) + ",subtype=ochre"};
    // The kernel checks the modes shown when other users may enter the mount. A mount only
    // its user can enter is not checked: the check would cost a request for the directory's
    // attributes at each name looked up after every change in it.
    for (const std::string &o : opts.fuseopts) {
        if (o == "allow_other" || o == "allow_root") {
            fs->words.insert(fs->words.end(), {"-o", "default_permissions"});
            break;
        }
    }
    if (opts.readonly) {
        fs->words.insert(fs->words.end(), {"-o", "ro"});
    }
    for (const std::string &o : opts.fuseopts) {
        fs->words.insert(fs->words.end(), {"-o", o});
    }
    if (opts.debug) {
        fs->words.push_back("-d");
    }
    if (opts.singlethread) {
        fs->words.push_back("-s");
    }
    for (std::string &w : fs->words) {
        fs->argv.push_back(w.data());
    }
    fs->argv.push_back(nullptr);
    fs->args = FUSE_ARGS_INIT(static_cast<int>(fs->words.size()), fs->argv.data());
    if (fuse_parse_cmdline(&fs->args, &fs->cmdline) != 0) {
        return false;
    }
    fs->se = fuse_session_new(&fs->args, ochre::mountfs_operations(),
                              sizeof(struct fuse_lowlevel_ops), nullptr);
    return fs->se != nullptr;
}

// Serves the mount until it is unmounted; returns the exit status.
int mount_serve(const ochre::MountOptions &opts, FuseSetup &fs) {
    struct fuse_session *se = fs.se;
    int status = EXIT_MOUNTFAIL;
    if (fuse_set_signal_handlers(se) != 0) {
        ochre::mountfs_log("cannot install signal handlers");
        return status;
    }
    if (fuse_session_mount(se, opts.mountpoint.c_str()) != 0) {
        ochre::mountfs_log("%s: cannot mount there", opts.mountpoint.c_str());
    } else {
        if (fuse_daemonize(opts.foreground ? 1 : 0) != 0) {
            ochre::mountfs_log("cannot go to the background");
        } else {
            int rc;
            if (fs.cmdline.singlethread) {
                rc = fuse_session_loop(se);
            } else {
                struct fuse_loop_config *cfg = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(cfg, static_cast<unsigned int>(fs.cmdline.clone_fd));
                fuse_loop_cfg_set_max_threads(cfg, fs.cmdline.max_threads);
                if (fs.cmdline.max_idle_threads != UINT_MAX) { // UINT_MAX: not given
                    fuse_loop_cfg_set_idle_threads(cfg, fs.cmdline.max_idle_threads);
                }
                rc = fuse_session_loop_mt(se, cfg);
                fuse_loop_cfg_destroy(cfg);
            }
            if (rc == 0) {
                status = 0;
            } else {
                ochre::mountfs_log("the FUSE session ended with an error");
            }
        }
        fuse_session_unmount(se);
    }
    fuse_remove_signal_handlers(se);
    return status;
}

// Before any thread: a read-write mount of a damaged volume could hand a file's block or
// inode to another, so it goes on only when the checker finds nothing to repair.
bool checkedclean(ochre::BlockDev &dev, const char *image) {
    std::string why;
    switch (ochre::precheck_run(dev, &why)) {
    case ochre::PrecheckVerdict::Clean:
        return true;
    case ochre::PrecheckVerdict::Damaged:
        fprintf(stderr,
                "ochremount: %s: the volume has problems, so it was not mounted; run fsck.ochre "
                "on it first, or mount it read-only with -o ro (-o force mounts it read-write "
                "anyway, at the risk of losing files)\n",
                image);
        return false;
    case ochre::PrecheckVerdict::Failed:
        break;
    }
    fprintf(stderr,
            "ochremount: %s: cannot check the volume before mounting it read-write (%s); run "
            "fsck.ochre on it first, or mount it read-only with -o ro (-o force skips the "
            "check)\n",
            image, why.c_str());
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (!ochre::stdfds_ensure()) {
        _exit(EXIT_MOUNTFAIL);
    }
    ochre::MountOptions opts;
    std::string why;
    switch (ochre::mountopts_parse(argc, argv, &opts, &why)) {
    case ochre::MountCommand::Help:
        fputs(ochre::mountopts_usage(), stdout);
        return ochre::cli_finish("ochremount", EXIT_MOUNTFAIL);
    case ochre::MountCommand::Version:
        return ochre::cli_version("ochremount", EXIT_MOUNTFAIL);
    case ochre::MountCommand::Usage:
        return ochre::cli_usageerror("ochremount", "ochremount", EXIT_BADUSAGE, "%s", why.c_str());
    case ochre::MountCommand::Mount:
        break;
    }
    FuseSetup fs;
    if (!fuse_setup(opts, &fs)) {
        fprintf(stderr, "ochremount: FUSE refused the options\nTry 'ochremount --help'.\n");
        return EXIT_BADUSAGE;
    }

    std::unique_ptr<ochre::BlockDev> dev;
    ochre::Status ds = ochre::blockdev_open(
        opts.image.c_str(),
        opts.readonly ? ochre::DevAccess::ReadOnly : ochre::DevAccess::ReadWrite, &dev);
    if (!ds.ok()) {
        fprintf(stderr, "ochremount: %s\n", ds.message.c_str());
        return EXIT_MOUNTFAIL;
    }
    if (!opts.readonly && !opts.force && !checkedclean(*dev, opts.image.c_str())) {
        return EXIT_MOUNTFAIL;
    }
    auto run = std::make_unique<ochre::RunDev>(std::move(dev));
    ochre::RunDev *rundev = run.get();
    ochre::vol::VolumeHandle vol;
    ochre::vol::Status s = ochre::vol::vol_opendev(std::move(run), &vol);
    if (!s.ok()) {
        fprintf(stderr, "ochremount: %s\n", s.message.c_str());
        return EXIT_MOUNTFAIL;
    }
    ochre::MountConfig cfg;
    cfg.readonly = opts.readonly;
    cfg.foreground = opts.foreground;
    cfg.directio = opts.directio;
    cfg.uid = opts.hasuid ? opts.uid : getuid();
    cfg.gid = opts.hasgid ? opts.gid : getgid();
    // By default the modes a new file of the mounting process would get, executable too:
    // a script written on the mount runs.
    mode_t mask = umask(0);
    umask(mask);
    cfg.filemode = 0777 & ~static_cast<mode_t>(opts.fmask >= 0 ? opts.fmask : mask);
    cfg.dirmode = 0777 & ~static_cast<mode_t>(opts.dmask >= 0 ? opts.dmask : mask);
    cfg.attr_timeout = opts.attr_timeout;
    cfg.entry_timeout = opts.entry_timeout;
    ochre::mountfs_start(std::move(vol), cfg, fs.se, rundev);
    int status = mount_serve(opts, fs);
    s = ochre::mountfs_stop(&vol);
    if (!s.ok()) {
        ochre::mountfs_log("%s", s.message.c_str());
        status = EXIT_MOUNTFAIL;
    }
    s = ochre::vol::vol_close(std::move(vol));
    if (!s.ok()) {
        ochre::mountfs_log("%s", s.message.c_str());
        status = EXIT_MOUNTFAIL;
    }
    return status;
}
