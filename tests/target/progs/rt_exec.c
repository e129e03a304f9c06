/*
 * rt_exec PATH [ARG...]: replaces itself with PATH, passing exactly ARG... as the
 * argument vector (none at all when no ARG is given). Returns 1 and prints errno when
 * execv fails.
 */
#include "rt_util.h"

#include <errno.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        rt_put("usage: rt_exec PATH [ARG...]\n");
        return 2;
    }
    rt_put("exec ");
    rt_put(argv[1]);
    rt_put("\n");
    int result = execv(argv[1], argv + 2);
    rt_put("execv ");
    rt_put_int(result);
    rt_put(" errno ");
    rt_put_int(errno);
    rt_put("\n");
    return 1;
}
