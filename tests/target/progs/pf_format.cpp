// Runs the shared table of formatting cases on the target through snprintf and prints every
// mismatch; the last line gives the number of cases and of failures.

#include <stdio.h>
#include <string.h>

#include "pf_util.h"

#define PF_FORMAT snprintf
#include "../printf_cases.h"

int main() {
    int failed = 0;
    int total = 0;
    for (const pf_case &c : pf_cases) {
        char buf[256];
        memset(buf, '#', sizeof buf);
        int count = c.run(buf, sizeof buf);
        total++;
        if (!pf_same(buf, c.expected) || count != static_cast<int>(strlen(c.expected))) {
            failed++;
            printf("FAIL format \"%s\": got \"%s\" (%d), want \"%s\" (%d)\n", c.format, buf, count,
                   c.expected, static_cast<int>(strlen(c.expected)));
        }
    }
    printf("%d cases, %d failed\n", total, failed);
    return failed == 0 ? 0 : 1;
}
