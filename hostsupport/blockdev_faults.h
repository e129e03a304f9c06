// Test-only fault layer for BlockDev, built only into the hostsupport_faults library: the
// faulty variants of the programs stack it on their real device.
//
// OCHRE_DISK_TRACE=<file> logs "R <block>" / "W <block>" per transfer;
// OCHRE_DISK_FAIL=read:<k> or write:<k> makes the k-th read or write fail with EIO;
// OCHRE_DISK_CRASH=<k> kills the process right after the k-th write reached the device.
#pragma once

#include "blockdev.h"

namespace ochre {

// Wraps *dev in the fault layer that the environment sets up. With a bad setting it
// returns the error ("bad fault count 'x'", or the trace file's open failure) and leaves
// *dev as it was.
DevStatus blockdev_faults_wrap(std::unique_ptr<BlockDev> *dev);

} // namespace ochre
