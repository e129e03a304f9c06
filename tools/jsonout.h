// JSON text for the programs' --json output: always valid, whatever bytes a volume holds.
#pragma once

#include <string>
#include <string_view>

namespace ochre {

// `"key": "TEXT"` for bytes s: TEXT is s as valid UTF-8, each byte that is not part of a
// well-formed sequence replaced by U+FFFD, and '"', '\\', control characters and DEL escaped.
// When a byte had to be replaced, `, "key_bytes": "HEX"` follows with s exactly, two lower-case
// hex digits a byte.
std::string json_field(std::string_view key, std::string_view s);

} // namespace ochre
