/*
 * System calls of the target kernel. Every call of <ochre/syscalls.def> has a stub in the
 * runtime; these are the ones whose argument lists the runtime fixes. A failing call
 * returns -1 and leaves the kernel's error number in errno.
 */
#ifndef OCHRE_UNISTD_H
#define OCHRE_UNISTD_H

#include <ochre/cdefs.h>
#include <sys/types.h>

OCHRE_BEGIN_DECLS

extern char **__argv;
extern char **__environ;

ssize_t write(int fd, const void *buf, size_t count);
ssize_t read(int fd, void *buf, size_t count);
int close(int fd);
pid_t getpid(void);
pid_t getppid(void);
pid_t fork(void);
int execv(const char *path, char *const argv[]);
OCHRE_NORETURN void _exit(int status);

OCHRE_END_DECLS

#endif
