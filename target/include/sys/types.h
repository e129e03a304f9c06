/* Integer types of the target's system interface (o32: int, long and pointers are 32 bits). */
#ifndef OCHRE_SYS_TYPES_H
#define OCHRE_SYS_TYPES_H

#include <stddef.h>

typedef int ssize_t;
typedef int pid_t;
typedef long off_t;
typedef unsigned int mode_t;

#endif
