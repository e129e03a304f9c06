// The checker's scenarios: small volumes built with the test kit and damaged one way each.
// The transcript suite runs them; the interruption and disk-fault tests reuse them.
#pragma once

#include "testkit.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace scenario {

using kit::Image;
using kit::Layout;
using kit::VolumeBuilder;

struct Scenario {
    const char *name;
    const char *about;
    std::function<void(VolumeBuilder &)> make;
    std::function<void(Image &, const Layout &)> damage;
    // Whether the second run must be clean; false where the damage cannot be repaired by
    // design (the transcript file still fixes what it prints).
    bool secondclean = true;
};

inline void PrintTo(const Scenario &s, std::ostream *os) {
    *os << s.name;
}

// Every scenario, in the order of the suite.
const std::vector<Scenario> &all();

// Replaces the image's path in a run's output by "IMAGE": it appears only in the disk
// layer's messages and differs from one copy of a volume to the next.
void hideimage(kit::RunResult &r, const std::string &image);

} // namespace scenario
