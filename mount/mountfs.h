// The file system that ochremount serves: FUSE's low-level operations over one open volume,
// with the volume's inode numbers as FUSE's node ids (the root is 1 in both).
#pragma once

#include "rundev.h"
#include "volume.h"

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <sys/types.h>

namespace ochre {

struct MountConfig {
    bool readonly = false;
    bool foreground = false;
    bool directio = false; // no page cache
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t filemode = 0644; // permission bits shown for files
    mode_t dirmode = 0755;  // and for directories
    double attr_timeout = 1.0;
    double entry_timeout = 1.0;
};

// Takes over vol for the time of the mount; se is the session that serves it, for telling the
// kernel about changes it did not make itself; dev is the volume's device, drained after every
// change.
void mountfs_start(vol::VolumeHandle vol, const MountConfig &cfg, struct fuse_session *se,
                   RunDev *dev);
// After the FUSE loop has ended: frees what files removed while open still hold, then gives
// the volume back for vol_close.
vol::Status mountfs_stop(vol::VolumeHandle *vol);
const struct fuse_lowlevel_ops *mountfs_operations();
// Reports a failure of the mount: standard error, and the system log once in the background.
void mountfs_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ochre
