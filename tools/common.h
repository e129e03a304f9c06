// What the programs share beyond opening their device.
#pragma once

namespace ochre {

// Prints "PROG: message" and a newline on standard error.
__attribute__((format(printf, 2, 3))) void tools_say(const char *prog, const char *fmt, ...);

} // namespace ochre
