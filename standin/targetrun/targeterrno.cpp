// Stands in for the target machine: the target kernel's error numbers.
#include "targeterrno.h"

#include <cerrno>

namespace targetrun {

uint32_t target_errno(int host_errno) {
    switch (host_errno) {
// Matching goes by name, since host and target may number the same error differently; two table
// names sharing one host value would be duplicate cases and not compile.
#define OCHRE_ERRNO(number, name, text)                                                            \
    case E##name:                                                                                  \
        return TE_##name;
#include "ochre/errno.def"
#undef OCHRE_ERRNO
    // Zero lands here too, so call this only after a failure.
    default:
        return TE_IO;
    }
}

const char *target_errno_name(uint32_t number) {
    switch (number) {
// The result is a string literal, so callers never free it.
#define OCHRE_ERRNO(number, name, text)                                                            \
    case TE_##name:                                                                                \
        return "E" #name;
#include "ochre/errno.def"
#undef OCHRE_ERRNO
    default:
        return "E?";
    }
}

} // namespace targetrun
