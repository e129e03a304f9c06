// The damaged sample volume of the README's first command.
#pragma once

#include <string>
#include <vector>

#include "kit_builder.h"

namespace kit {

// Writes the sample volume to path: a small tree named "sample", damaged so that every
// step of the checker has something to repair. Returns the layout of the intact volume.
Layout make_sample(const std::string &path);

// What was damaged, one line each, in the order applied.
std::vector<std::string> sample_damage_list();

} // namespace kit
