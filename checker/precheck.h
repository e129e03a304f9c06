// Module precheck: the check a program runs before it changes a volume.
//
// A change to a damaged volume can hand out a block or an inode that a file still holds, so
// the programs that change a volume (ochrefs, a read-write ochremount) first run the
// checker's own core over the device they hold: the same check as `fsck.ochre -n`, its
// writes kept in an overlay, nothing written to the image. The check runs in a child
// process, since the checker keeps global state and ends the program on a fatal stop (the
// child by _exit, running none of the caller's atexit handlers); its report goes nowhere.
// The caller's descriptor and lock are only borrowed: the child never closes or unlocks
// them, and it ends when the caller does.
//
// The program links one of the hostsupport libraries beside this one; the check is handed
// the overlay over the caller's device.
#pragma once

#include "blockdev.h"

#include <string>

namespace ochre {

enum class PrecheckVerdict {
    Clean,   // nothing to repair
    Damaged, // the checker found problems (repairable or not)
    Failed,  // the check could not run to its end
};

// Checks the volume on dev, open (and locked) by the caller; dev is read only. Call it while
// the program has one thread. On Failed, *why says what stopped the check, e.g. "Not an
// ochre filesystem" or "cannot start the check: Resource temporarily unavailable".
PrecheckVerdict precheck_run(BlockDev &dev, std::string *why);

// The same check in a child process, for a program that wants its outcome: the checker's exit
// status (EXIT_CLEAN, EXIT_RECOV, EXIT_UNRECOV, or EXIT_FATAL when it stopped, *why then
// holding its last line), or -1 when it could not start or did not end by itself, with *why.
// With repair the checker writes to dev, which must be open for writing, and flushes it.
int precheck_status(BlockDev &dev, bool repair, std::string *why);

} // namespace ochre
