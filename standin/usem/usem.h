// Stands in for the operating system's named semaphores ("sem:" names) on this host.
//
// The five file calls below behave as the host's own for every path and descriptor, except
// that a path beginning with "sem:" names a counting semaphore, served by the host's POSIX
// named semaphore of the name after the prefix:
//   open   with O_CREAT creates the semaphore if it is missing (mode masked by the umask);
//          with O_CREAT and O_TRUNC puts a new semaphore of count zero in place of whatever
//          the name held, as at once for a count near the largest as for a leftover file
//          of any shape (descriptors already open keep the old one, as for a file removed
//          and created again); without O_CREAT a missing name fails with ENOENT. An empty
//          name or one holding a slash fails with EINVAL, a name longer than the host
//          allows with ENAMETOOLONG. Without O_TRUNC, a name that holds no semaphore (a
//          short file, a FIFO, a link) fails with EINVAL, a directory with EISDIR.
//   read   of one or more bytes waits until the count is above zero, takes one from it and
//          returns 1; a signal handler that runs meanwhile ends the wait with EINTR.
//   write  of one or more bytes adds one to the count, wakes a waiting reader and returns 1.
//   close  releases the descriptor; remove deletes the name (open descriptors keep working).
// And one call that the file interface lacks, so that two users of the same names can tell
// of each other:
//   hold   takes an exclusive lock on the names that begin with PREFIX ("sem:batonrun.")
//          and returns its descriptor. The lock lasts while that descriptor is open in this
//          process or any process forked from it, however they end; another process's
//          hold of the same prefix meanwhile fails with EWOULDBLOCK. The lock is the file
//          "semlock.NAME" beside the host's semaphores, left in place for the next user.
// A descriptor handed out for a semaphore is a real descriptor, so it survives fork and
// reaches the same semaphore in the child; like the semaphore itself it is closed by execve.
//
// Test hook: USEM_FAULT="WHO:CALL:NTH:RESULT:NAME" makes the NTH call (counted from 1 in each
// process) of CALL on the semaphore NAME (with its "sem:" prefix) misbehave, where
//   WHO    is "parent" (the process that loaded the layer), "child" (any process forked from
//          it) or "any";
//   CALL   is "create" (open with O_CREAT), "open" (without it), "read", "write", "close" or
//          "remove";
//   RESULT is "fail" (-1 with EIO; a close still releases the descriptor), "zero" (returns 0,
//          read and write only), "kill" (the process kills itself with SIGKILL) or "stop" (it
//          stops itself with SIGSTOP, then carries on when continued).
// Test hook: USEM_HOSTPREFIX=TEXT (letters, digits, ".", "-" and "_", at most 64) puts TEXT
// before every name on the host ("sem:NAME" becomes "/TEXTNAME", its lock "semlock.TEXTNAME"),
// so that a test's runs meet no one else's names, whoever else runs at the same time.
#pragma once

#include <sys/types.h>

namespace hostsem {

int open(const char *path, int flags, mode_t mode = 0);
ssize_t read(int fd, void *buf, size_t len);
ssize_t write(int fd, const void *buf, size_t len);
int close(int fd);
int remove(const char *path);
int hold(const char *prefix);

} // namespace hostsem
