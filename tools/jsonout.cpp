/*
 * Formats a key and a byte string as JSON member text, without braces or a trailing comma. The
 * value is taken one UTF-8 sequence at a time and copied, escaped or replaced; after any
 * replacement a second member gives the whole value in hex, so no byte is lost.
 */
#include "jsonout.h"

#include <cstdint>
#include <cstdio>

namespace ochre {

namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 (overlong forms,
// surrogates and code points past U+10FFFF are not well formed).
size_t utf8len(std::string_view s) {
    // Reads without a bounds check, so s must not be empty.
    auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    uint8_t c = at(0);
    if (c < 0x80) {
        return 1;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF; // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would encode the surrogate U+D800; A0 exceeds 9F, so it is refused.
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s.size() < n || at(1) < lo || at(1) > hi) {
        return 0;
    }
    for (size_t i = 2; i < n; i++) {
        if (at(i) < 0x80 || at(i) > 0xBF) {
            return 0;
        }
    }
    return n;
}

} // namespace

std::string json_field(std::string_view key, std::string_view s) {
    // The key goes in unescaped, so it must hold nothing that JSON escapes.
    std::string out = "\"" + std::string(key) + "\": \"";
    bool replaced = false;
    for (size_t i = 0; i < s.size();) {
        auto u = static_cast<uint8_t>(s[i]);
        size_t n = utf8len(s.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            replaced = true;
            // Skipping one byte keeps what follows: C3 41 becomes U+FFFD, then "A".
            i++;
        } else if (u == '"' || u == '\\') {
            out += '\\';
            out += s[i++];
        } else if (u < 0x20 || u == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
            i++;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    out += '"';
    if (replaced) {
        out += ", \"" + std::string(key) + "_bytes\": \"";
        for (char c : s) {
            char buf[3];
            // Without the cast, a negative char would sign-extend and overflow the two digits.
            snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(c));
            out += buf;
        }
        out += '"';
    }
    return out;
}

} // namespace ochre
