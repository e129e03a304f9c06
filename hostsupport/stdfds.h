// Start-up guard shared by every host program.
#pragma once

namespace ochre {

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where they were closed, so that
// nothing the program opens later can become its standard input, output or error. Returns
// false (errno set) when /dev/null cannot be opened; the caller can then only _exit.
bool stdfds_ensure();

} // namespace ochre
