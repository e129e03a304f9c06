// The program that spawnprobe executes (tests place it at testbin/printf): it prints its
// argument count and each argument, so a test sees exactly the vector the exec passed.

#include <stdio.h>

int main(int argc, char **argv) {
    printf("argc %d\n", argc);
    for (int i = 0; i < argc; i++)
        printf("argv[%d] %s\n", i, argv[i]);
    return 0;
}
