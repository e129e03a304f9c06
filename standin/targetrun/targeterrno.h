// Stands in for the target machine: the target kernel's error numbers, taken from the one
// table that the target runtime's <errno.h> is made of.
#pragma once

#include <cstdint>

namespace targetrun {

enum TargetErrno : uint32_t {
#define OCHRE_ERRNO(number, name, text) TE_##name = number,
#include "ochre/errno.def"
#undef OCHRE_ERRNO
};

// The target error number for a host error number (EIO for one the target lacks).
uint32_t target_errno(int host_errno);
// "ENOENT" for TE_NOENT; "E?" for a number outside the table.
const char *target_errno_name(uint32_t number);

} // namespace targetrun
