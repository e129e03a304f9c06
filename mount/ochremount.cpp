// ochremount: serves an ochre volume through FUSE until it is unmounted.
#include "mountfs.h"
#include "mountopts.h"
#include "ochre_version.h"
#include "precheck.h"
#include "stdfds.h"

#include <cstdio>
#include <string>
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

// Runs the FUSE session over the volume already handed to mountfs; returns the exit status.
int mount_serve(const ochre::MountOptions &opts) {
    std::vector<std::string> words = {"ochremount", "-o",
                                      "fsname=" + mount_escape(opts.image) +
                                          ",subtype=ochre,default_permissions"};
    if (opts.readonly) {
        words.insert(words.end(), {"-o", "ro"});
    }
    for (const std::string &o : opts.fuseopts) {
        words.insert(words.end(), {"-o", o});
    }
    if (opts.debug) {
        words.push_back("-d");
    }
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(words.size()), argv.data());

    struct fuse *f =
        fuse_new(&args, ochre::mountfs_operations(), sizeof(struct fuse_operations), nullptr);
    if (f == nullptr) {
        ochre::mountfs_log("cannot start FUSE with these options");
        return EXIT_MOUNTFAIL;
    }
    int status = EXIT_MOUNTFAIL;
    if (fuse_mount(f, opts.mountpoint.c_str()) != 0) {
        ochre::mountfs_log("%s: cannot mount there", opts.mountpoint.c_str());
    } else {
        struct fuse_session *se = fuse_get_session(f);
        if (fuse_set_signal_handlers(se) != 0) {
            ochre::mountfs_log("cannot install signal handlers");
        } else if (fuse_daemonize(opts.foreground ? 1 : 0) != 0) {
            ochre::mountfs_log("cannot go to the background");
        } else {
            struct fuse_loop_config *cfg = fuse_loop_cfg_create();
            fuse_loop_cfg_set_clone_fd(cfg, 0);
            fuse_loop_cfg_set_max_threads(cfg, 8);
            int rc = fuse_loop_mt(f, cfg);
            fuse_loop_cfg_destroy(cfg);
            if (rc == 0) {
                status = 0;
            } else {
                ochre::mountfs_log("the FUSE session ended with an error");
            }
        }
        fuse_remove_signal_handlers(se);
        fuse_unmount(f);
    }
    fuse_destroy(f);
    fuse_opt_free_args(&args);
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
        return fflush(stdout) == 0 ? 0 : EXIT_MOUNTFAIL;
    case ochre::MountCommand::Version:
        printf("ochremount (ochre) %s\n", OCHRE_VERSION);
        return fflush(stdout) == 0 ? 0 : EXIT_MOUNTFAIL;
    case ochre::MountCommand::Usage:
        fprintf(stderr, "ochremount: %s\nTry 'ochremount --help'.\n", why.c_str());
        return EXIT_BADUSAGE;
    case ochre::MountCommand::Mount:
        break;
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
    ochre::vol::VolumeHandle vol;
    ochre::vol::Status s = ochre::vol::vol_opendev(std::move(dev), &vol);
    if (!s.ok()) {
        fprintf(stderr, "ochremount: %s\n", s.message.c_str());
        return EXIT_MOUNTFAIL;
    }
    ochre::mountfs_start(std::move(vol), opts.readonly, opts.foreground);
    int status = mount_serve(opts);
    s = ochre::vol::vol_close(ochre::mountfs_stop());
    if (!s.ok()) {
        ochre::mountfs_log("%s", s.message.c_str());
        status = EXIT_MOUNTFAIL;
    }
    return status;
}
