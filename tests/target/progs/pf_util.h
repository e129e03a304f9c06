// Small helpers for the pf_ test programs: the runtime has no strcmp.
#ifndef OCHRE_TESTS_PF_UTIL_H
#define OCHRE_TESTS_PF_UTIL_H

static inline bool pf_same(const char *a, const char *b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

#endif
