// spawnprobe: announces its process identifier, then replaces itself with the program
// testbin/printf. Returning at all means the exec failed, which only the status reports.

#include <stdio.h>
#include <unistd.h>

int main() {
    printf("Test execv %d\n", getpid());
    // An empty vector: the new program sees an argument count of 0 and no program name.
    char *const args[] = {nullptr};
    execv("testbin/printf", args);
    return 1;
}
