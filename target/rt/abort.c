/* Abnormal termination: status 255, nothing printed (an assertion prints its own line). */
#include <stdlib.h>
#include <unistd.h>

void abort(void) {
    _exit(255);
}
