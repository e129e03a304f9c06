// The file system that ochremount serves: FUSE's operations over one open volume.
#pragma once

#include "volume.h"

#define FUSE_USE_VERSION 312
#include <fuse.h>

namespace ochre {

// Takes over vol for the time of the mount. Every later operation runs under one mutex,
// since the library serves one caller at a time and FUSE calls from several threads.
void mountfs_start(vol::VolumeHandle vol, bool readonly, bool foreground);
// Gives the volume back after the FUSE loop has ended, for vol_close.
vol::VolumeHandle mountfs_stop();
const struct fuse_operations *mountfs_operations();
// Reports a failure of the mount: standard error, and the system log once in the background.
void mountfs_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace ochre
