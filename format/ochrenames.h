// Names on an ochre volume: what an entry's name and the volume name may hold, and how a name
// read from a volume is shown to a person. Nothing here does I/O.
#pragma once

#include "ochreformat.h"

#include <string>
#include <string_view>

namespace ochre {

// A byte that neither an entry's name nor the volume name may hold ('/', ':', and NUL, which
// ends the field).
constexpr bool badnamebyte(char c) {
    return c == '/' || c == ':' || c == '\0';
}

constexpr bool hasbadnamebyte(std::string_view name) {
    for (char c : name) {
        if (badnamebyte(c)) {
            return true;
        }
    }
    return false;
}

// Whether name can be an entry's name, checked in this order.
enum class NameVerdict {
    OK,
    EMPTY,
    TOO_LONG, // over OCHRE_MAXNAME bytes
    RESERVED, // "." or "..", which every directory holds already
    BAD_BYTE, // holds '/', ':' or NUL
};
constexpr NameVerdict nameverdict(std::string_view name) {
    if (name.empty()) {
        return NameVerdict::EMPTY;
    }
    if (name.size() > OCHRE_MAXNAME) {
        return NameVerdict::TOO_LONG;
    }
    if (name == "." || name == "..") {
        return NameVerdict::RESERVED;
    }
    return hasbadnamebyte(name) ? NameVerdict::BAD_BYTE : NameVerdict::OK;
}

// The volume name: up to OCHRE_MAXLABEL bytes (none at all is a valid label), no bad byte.
enum class LabelVerdict { OK, TOO_LONG, BAD_BYTE };
constexpr LabelVerdict labelverdict(std::string_view label) {
    if (label.size() > OCHRE_MAXLABEL) {
        return LabelVerdict::TOO_LONG;
    }
    return hasbadnamebyte(label) ? LabelVerdict::BAD_BYTE : LabelVerdict::OK;
}

static_assert(nameverdict("a.b") == NameVerdict::OK);
static_assert(nameverdict("..") == NameVerdict::RESERVED && nameverdict("...") == NameVerdict::OK);
static_assert(nameverdict(std::string_view("a\0", 2)) == NameVerdict::BAD_BYTE);
static_assert(nameverdict("123456789012345678901234567890123456789012345678901234567890") ==
              NameVerdict::TOO_LONG);
static_assert(labelverdict("") == LabelVerdict::OK &&
              labelverdict("a:b") == LabelVerdict::BAD_BYTE);

// A name as shown to a person: a control byte (below 0x20, or 0x7F) becomes '^' and the
// letter it is typed with ("^A", "^[", "^?"); every other byte stays as it is.
inline std::string escapename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out.push_back('^');
            out.push_back(static_cast<char>(u ^ 0x40));
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace ochre
