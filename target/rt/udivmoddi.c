/*
 * Unsigned 64-bit division and remainder under the names that the compiler calls for
 * them. The cross compiler's own runtime library is built for a newer instruction set,
 * so the target runtime brings these itself; they use only 32-bit divisions and
 * shifts by constants, which the compiler turns into MIPS-I instructions.
 */
typedef unsigned long long u64;

u64 __udivdi3(u64 n, u64 d);
u64 __umoddi3(u64 n, u64 d);

static u64 udivmod(u64 n, u64 d, u64 *rem) {
    if ((n >> 32) == 0 && (d >> 32) == 0 && d != 0) {
        unsigned int n32 = (unsigned int)n;
        unsigned int d32 = (unsigned int)d;
        *rem = n32 % d32;
        return n32 / d32;
    }
    if (d == 0) {
        /* Undefined in C; keep it harmless: no quotient bits, the whole dividend left. */
        *rem = n;
        return ~(u64)0;
    }
    /* Binary long division, one quotient bit per step. */
    u64 q = 0;
    u64 r = 0;
    for (int i = 0; i < 64; ++i) {
        /* The bit shifted out of r makes it larger than any divisor. */
        const u64 carry = r >> 63;
        r = (r << 1) | (n >> 63);
        n <<= 1;
        q <<= 1;
        if (carry != 0 || r >= d) {
            r -= d;
            q |= 1;
        }
    }
    *rem = r;
    return q;
}

u64 __udivdi3(u64 n, u64 d) {
    u64 r;
    return udivmod(n, d, &r);
}

u64 __umoddi3(u64 n, u64 d) {
    u64 r;
    udivmod(n, d, &r);
    return r;
}
