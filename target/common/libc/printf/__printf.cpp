// Formatting engine: walks the format once and hands every run of output to the caller's send
// function at once. Literal and padding characters go out one per call; sign, prefix and body
// one call each (also when empty). All state lives in one record on the caller's stack.
//
// Arguments are fetched by the target's rules wherever this is built: the default, l and z
// read 32 bits, ll reads 64, so a host build reads exactly what the target reads.

#include "__printf.h"

#define PF_ASSERT(expr)                                                                            \
    ((expr) ? (void)0 : __bad_assert("common/libc/printf/__printf", __LINE__, #expr))

static_assert(sizeof(unsigned int) == 4, "32-bit arguments are read as unsigned int");
static_assert(sizeof(unsigned long long) == 8, "64-bit arguments are read as unsigned long long");

namespace {

constexpr char pf_digitset[] = "0123456789abcdef";
constexpr char pf_modifiers[] = "#-lz0123456789";
constexpr char pf_numeric[] = "doupx";

enum pf_lenmod { LEN_NONE = 0, LEN_L = 1, LEN_LL = 2, LEN_Z = 3 };

struct fmt_state {
    __printf_sendfn send;
    void *sink;
    __builtin_va_list args;
    int count;
    // Per-conversion fields, reset by pf_reset after every conversion.
    bool in_spec;
    int lenmod;
    unsigned long long magnitude;
    int negative;
    int width;
    bool left_adjust;
    char pad;
    unsigned int base;
    bool want_prefix;
    bool alt_form;
    // 22 octal digits of the largest 64-bit value and a NUL; also the text of c and of an
    // unknown conversion character.
    char digits[23];
};

void pf_reset(fmt_state *st) {
    st->in_spec = false;
    st->lenmod = LEN_NONE;
    st->magnitude = 0;
    st->negative = 0;
    st->width = 0;
    st->left_adjust = false;
    st->pad = ' ';
    st->base = 0;
    st->want_prefix = false;
    st->alt_form = false;
}

void pf_send(fmt_state *st, const char *chars, unsigned int count) {
    st->send(st->sink, chars, count);
    // Unsigned sum: an absurdly long output wraps instead of overflowing a signed int.
    st->count = static_cast<int>(static_cast<unsigned int>(st->count) + count);
}

unsigned int pf_length(const char *text) {
    unsigned int n = 0;
    while (text[n] != '\0')
        n++;
    return n;
}

void pf_repeat(fmt_state *st, char ch, int times) {
    for (int i = 0; i < times; i++)
        pf_send(st, &ch, 1);
}

// Emits one field: padding, sign, prefix, padding, body, padding, in that fixed order.
void __pf_printstuff(fmt_state *st, const char *sign, const char *prefix, const char *body) {
    unsigned int signlen = pf_length(sign);
    unsigned int prefixlen = pf_length(prefix);
    unsigned int bodylen = pf_length(body);
    unsigned long long total = static_cast<unsigned long long>(signlen) + prefixlen + bodylen;

    int padcount = 0;
    if (st->width > 0 && total < static_cast<unsigned long long>(st->width))
        padcount = st->width - static_cast<int>(total);

    if (!st->left_adjust && st->pad == ' ')
        pf_repeat(st, ' ', padcount);
    pf_send(st, sign, signlen);
    pf_send(st, prefix, prefixlen);
    if (!st->left_adjust && st->pad == '0')
        pf_repeat(st, '0', padcount);
    pf_send(st, body, bodylen);
    // A left-adjusted field is filled with blanks whatever the 0 flag says: zeros after the
    // digits would print a different number.
    if (st->left_adjust)
        pf_repeat(st, ' ', padcount);
}

// Numbers: the one place that knows how wide each argument is on the target.
unsigned long long pf_fetchnumber(fmt_state *st, char conv) {
    if (conv == 'p')
        return static_cast<unsigned int>(
            reinterpret_cast<__UINTPTR_TYPE__>(__builtin_va_arg(st->args, const void *)));
    if (conv == 'd') {
        long long value = st->lenmod == LEN_LL ? __builtin_va_arg(st->args, long long)
                                               : __builtin_va_arg(st->args, int);
        if (value < 0) {
            st->negative = -1;
            // Unsigned negation: the most negative value yields 2 to the power 63.
            return 0ULL - static_cast<unsigned long long>(value);
        }
        return static_cast<unsigned long long>(value);
    }
    return st->lenmod == LEN_LL ? __builtin_va_arg(st->args, unsigned long long)
                                : __builtin_va_arg(st->args, unsigned int);
}

void pf_modifier(fmt_state *st, char ch) {
    switch (ch) {
    case '#':
        st->alt_form = true;
        return;
    case '-':
        st->left_adjust = true;
        return;
    case 'l':
        st->lenmod = st->lenmod == LEN_L ? LEN_LL : LEN_L;
        return;
    case 'z':
        st->lenmod = LEN_Z;
        return;
    case '0':
        // A zero is the 0 flag until a non-zero width digit has been seen.
        if (st->width == 0) {
            st->pad = '0';
            return;
        }
        break;
    default:
        PF_ASSERT(ch >= '1' && ch <= '9');
        break;
    }
    // Unsigned arithmetic: a width with too many digits wraps instead of overflowing.
    st->width = static_cast<int>(static_cast<unsigned int>(st->width) * 10U +
                                 static_cast<unsigned int>(ch - '0'));
}

void pf_number(fmt_state *st, char conv) {
    st->magnitude = pf_fetchnumber(st, conv);
    st->base = conv == 'o' ? 8 : (conv == 'x' || conv == 'p') ? 16 : 10;
    st->want_prefix = st->alt_form || conv == 'p';

    char *p = st->digits + sizeof st->digits - 1;
    *p = '\0';
    do {
        *--p = pf_digitset[st->magnitude % st->base];
        st->magnitude /= st->base;
    } while (st->magnitude != 0);

    const char *prefix = "";
    if (st->want_prefix)
        prefix = st->base == 16 ? "0x" : st->base == 8 ? "0" : "";
    __pf_printstuff(st, st->negative ? "-" : "", prefix, p);
}

// Ends a conversion at conversion character ch.
void pf_conversion(fmt_state *st, char ch) {
    if (__builtin_strchr(pf_numeric, ch) != nullptr) {
        pf_number(st, ch);
    } else if (ch == 's') {
        const char *text = __builtin_va_arg(st->args, const char *);
        __pf_printstuff(st, "", "", text != nullptr ? text : "(null)");
    } else {
        // c prints its argument's low 8 bits (0 leaves an empty body); any other character
        // prints itself and takes no argument.
        st->digits[0] = ch == 'c' ? static_cast<char>(__builtin_va_arg(st->args, int)) : ch;
        st->digits[1] = '\0';
        __pf_printstuff(st, "", "", st->digits);
    }
    pf_reset(st);
}

} // namespace

extern "C" int __vprintf(__printf_sendfn send, void *sink, const char *format,
                         __builtin_va_list args) {
    fmt_state st;
    st.send = send;
    st.sink = sink;
    __builtin_va_copy(st.args, args);
    st.count = 0;
    pf_reset(&st);

    for (const char *f = format; *f != '\0'; f++) {
        char ch = *f;
        PF_ASSERT(ch != '\0');
        if (!st.in_spec) {
            if (ch == '%')
                st.in_spec = true;
            else
                pf_send(&st, f, 1);
        } else if (__builtin_strchr(pf_modifiers, ch) != nullptr) {
            pf_modifier(&st, ch);
        } else {
            pf_conversion(&st, ch);
        }
    }
    __builtin_va_end(st.args);
    return st.count;
}
