/* The error number of the last failed system call; zero at program start. */
#include <errno.h>

int errno;
