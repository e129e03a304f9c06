// One table of formatting cases, run by the host unit test against the engine and by the
// target program pf_format through snprintf, so both runs check the same expectations.
//
// The includer defines PF_FORMAT(buf, size, format, ...) with snprintf's shape. Arguments are
// typed for the target's rules: int or unsigned int wherever the engine reads 32 bits (also for
// l and z, since long and size_t are 32 bits on the target), long long for ll.
#ifndef OCHRE_TESTS_PRINTF_CASES_H
#define OCHRE_TESTS_PRINTF_CASES_H

struct pf_case {
    const char *expected;
    const char *format;
    int (*run)(char *buf, unsigned int size);
};

#define PF_CASE(expected, format, ...)                                                             \
    {                                                                                              \
        expected, format, [](char *buf, unsigned int size) {                                       \
            return PF_FORMAT(buf, size, format __VA_OPT__(, ) __VA_ARGS__);                        \
        }                                                                                          \
    }

static const pf_case pf_cases[] = {
    // Plain text and the percent sign.
    PF_CASE("", ""),
    PF_CASE("plain text", "plain text"),
    PF_CASE("%", "%%"),
    PF_CASE("    %", "%5%"),
    PF_CASE("%    |", "%-5%|"),
    PF_CASE("0000%", "%05%"),
    PF_CASE("ab", "ab%"),
    PF_CASE("ab", "ab%-05l"),
    // Unknown conversion characters print themselves, take no argument and end the
    // conversion, so a precision is printed literally.
    PF_CASE("q|7", "%q|%d", 7),
    PF_CASE(".3d|7", "%.3d|%d", 7),
    PF_CASE("h|+d|X|7", "%h|%+d|%X|%d", 7),
    PF_CASE("   .", "%4.", 1),
    PF_CASE("0000.2d -42", "%05.2d %d", -42, 5),

    // d of -42 and 42 with every combination of #, - and 0 at width 5.
    PF_CASE("-42", "%d", -42),
    PF_CASE("  -42", "%5d", -42),
    PF_CASE("-0042", "%05d", -42),
    PF_CASE("-42  |", "%-5d|", -42),
    PF_CASE("-42  |", "%-05d|", -42),
    PF_CASE("-42  |", "%0-5d|", -42),
    PF_CASE("  -42", "%#5d", -42),
    PF_CASE("-0042", "%#05d", -42),
    PF_CASE("-42  |", "%#-5d|", -42),
    PF_CASE("-42  |", "%#-05d|", -42),
    PF_CASE("42", "%d", 42),
    PF_CASE("   42", "%5d", 42),
    PF_CASE("00042", "%05d", 42),
    PF_CASE("42   |", "%-5d|", 42),
    PF_CASE("42   |", "%-05d|", 42),
    PF_CASE("42   |", "%0-5d|", 42),
    PF_CASE("   42", "%#5d", 42),
    PF_CASE("00042", "%#05d", 42),
    PF_CASE("42   |", "%#-5d|", 42),
    PF_CASE("42   |", "%#-05d|", 42),
    PF_CASE("-42", "%2d", -42),
    PF_CASE("0", "%d", 0),

    // Width digits: a zero is the 0 flag only before a non-zero digit.
    PF_CASE("         1", "%10d", 1),
    PF_CASE("0000000001", "%010d", 1),
    PF_CASE("0000000001", "%0010d", 1),
    PF_CASE("1         |", "%1-0d|", 1),
    PF_CASE("1    |", "%5-d|", 1),
    PF_CASE("         7", "%l1z0d", 7),

    // Limits of 32 and 64 bits.
    PF_CASE("-2147483648", "%d", -2147483647 - 1),
    PF_CASE("2147483647", "%d", 2147483647),
    PF_CASE("-9223372036854775808", "%lld", -9223372036854775807LL - 1),
    PF_CASE("9223372036854775807", "%lld", 9223372036854775807LL),
    PF_CASE("4294967295", "%u", 4294967295U),
    PF_CASE("ffffffff", "%x", -1),
    PF_CASE("37777777777", "%o", 4294967295U),
    PF_CASE("18446744073709551615", "%llu", 18446744073709551615ULL),
    PF_CASE("ffffffffffffffff", "%llx", 18446744073709551615ULL),
    PF_CASE("1777777777777777777777", "%llo", 18446744073709551615ULL),
    PF_CASE("0", "%llo", 0ULL),

    // Size modifiers: l and z read 32 bits, ll 64, a third l 32 again.
    PF_CASE("-5 4294967295 7 -1 ff", "%ld %lu %zu %zd %zx", -5, 4294967295U, 7, -1, 255),
    PF_CASE("-1 4294967296", "%lld %llu", -1LL, 4294967296ULL),
    PF_CASE("5|6", "%llld|%d", 5, 6),
    PF_CASE("-5|6", "%lllld|%d", -5LL, 6),
    PF_CASE("5 6", "%lzd %zld", 5, 6),

    // Other bases.
    PF_CASE("10 8 1f 0 0", "%o %u %x %x %o", 8, 8, 31, 0, 0),
    PF_CASE("0x0 00 010 0xff 5 5", "%#x %#o %#o %#x %#d %#u", 0, 0, 8, 255, 5, 5),
    PF_CASE("0x0000ff|    0xff|0xff    |", "%#08x|%#8x|%#-8x|", 255, 255, 255),
    PF_CASE("0001777777777777777777777", "%#025llo", 18446744073709551615ULL),

    // p always has the prefix and reads 32 bits whatever the size modifier says.
    PF_CASE("0x0", "%p", (void *)0),
    PF_CASE("0x000000", "%08p", (void *)0),
    PF_CASE("     0x0", "%8p", (void *)0),
    PF_CASE("0xdeadbeef", "%p", (void *)0xdeadbeefU),
    PF_CASE("0x10|7", "%llp|%d", (void *)0x10, 7),

    // Text and characters.
    PF_CASE("abc", "%s", "abc"),
    PF_CASE("(null)", "%s", (const char *)0),
    PF_CASE("  (null)", "%8s", (const char *)0),
    PF_CASE("     abc|abc     |", "%8s|%-8s|", "abc", "abc"),
    PF_CASE("00000abc", "%08s", "abc"),
    PF_CASE("abc", "%2s", "abc"),
    PF_CASE("|", "%s|", ""),
    PF_CASE("A", "%c", 'A'),
    PF_CASE("A", "%c", 0x141),
    PF_CASE("", "%c", 0),
    PF_CASE("     |", "%5c|", 0),
    PF_CASE("a  |", "%-3c|", 'a'),
    PF_CASE("x", "%llc", 'x'),

    // 64-bit arguments among 32-bit ones, in registers and on the stack, so that each
    // 64-bit one must come from the next 8-byte-aligned position.
    PF_CASE("1 4294967298 3", "%d %lld %d", 1, 4294967298LL, 3),
    PF_CASE("4294967298 1 4294967299", "%lld %d %lld", 4294967298LL, 1, 4294967299LL),
    PF_CASE("1 2 81985529216486895 3 -2 x 18446744073709551615 y", "%d %u %llu %d %lld %s %llu %c",
            1, 2U, 0x123456789abcdefULL, 3, -2LL, "x", 18446744073709551615ULL, 'y'),
    PF_CASE("a 0x7 -9223372036854775808 -1 1777777777777777777777 z", "%s %p %lld %d %llo %c", "a",
            (void *)7, -9223372036854775807LL - 1, -1, 18446744073709551615ULL, 'z'),
};

#undef PF_CASE

#endif
