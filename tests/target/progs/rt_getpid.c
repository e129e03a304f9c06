/* Prints the process identifier that the kernel reports. */
#include "rt_util.h"

#include <unistd.h>

int main(void) {
    rt_put_int(getpid());
    rt_put("\n");
    return 0;
}
