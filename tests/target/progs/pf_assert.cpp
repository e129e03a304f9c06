// Assertion reports: "long" fails with a 300-character expression, "short" with a known
// file and line, "macro" through the assert macro.

#include <assert.h>
#include <string.h>

#include "pf_util.h"

int main(int argc, char **argv) {
    if (argc != 2)
        return 2;
    if (pf_same(argv[1], "long")) {
        char expr[301];
        memset(expr, 'e', 300);
        expr[300] = '\0';
        __bad_assert("pf_assert", 7, expr);
    }
    if (pf_same(argv[1], "short"))
        __bad_assert("common/x", 42, "a == b");
    if (pf_same(argv[1], "macro"))
        assert(argc == 99);
    return 2;
}
