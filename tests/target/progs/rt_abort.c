/* abort ends the process with status 255 and prints nothing. */
#include <stdlib.h>

int main(void) {
    abort();
}
