/* A minimal target program for testing the build's executable check. */
int main(void) {
    return 0;
}

#ifdef CHECKSAMPLE_LIBGCC
/* Population count has no MIPS-I instruction: the compiler calls the cross compiler's
   runtime library for it. */
int checksample_bits(unsigned x) {
    return __builtin_popcount(x);
}
#endif
