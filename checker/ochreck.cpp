/*
 * Passes the command line to ochreck_main, whose result becomes the exit status.
 */
#include "main.h"

int main(int argc, char **argv) {
    return ochreck_main(argc, argv);
}
