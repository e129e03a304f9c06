// Test-only fault layer for BlockDev, built only into the hostsupport_faults library, whose
// blockdev_wrapfaults (blockdev.h) stacks it on the device every faulty program opens:
//
// OCHRE_DISK_TRACE=<file> logs "R <block>" / "W <block>" per transfer;
// OCHRE_DISK_FAIL=read:<k> or write:<k> makes the k-th read or write fail with EIO;
// OCHRE_DISK_CRASH=<k> kills the process right after the k-th write reached the device.
// A bad setting makes blockdev_wrapfaults return the error ("bad fault count 'x'", or the
// trace file's open failure), leaving the device as it was.
#pragma once

#include "blockdev.h"
