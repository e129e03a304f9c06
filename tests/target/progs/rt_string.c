/* strlen and strchr on the cases that matter; the host test holds the expected lines. */
#include "rt_util.h"

#include <string.h>

/* Prints the match as an offset from text, since a raw address would depend on where the literal
   was placed. */
static void show_chr(const char *label, const char *text, int c) {
    const char *p = strchr(text, c);
    rt_put(label);
    if (p == 0) {
        rt_put(" null\n");
    } else {
        rt_put(" +");
        rt_put_int((int)(p - text));
        rt_put("\n");
    }
}

int main(void) {
    rt_put("strlen empty ");
    rt_put_u64(strlen(""));
    rt_put("\nstrlen hello ");
    rt_put_u64(strlen("hello"));
    rt_put("\nstrlen stops at NUL ");
    rt_put_u64(strlen("ab\0cd"));
    rt_put("\n");
    show_chr("strchr empty a", "", 'a');
    show_chr("strchr empty NUL", "", '\0');
    show_chr("strchr hello NUL", "hello", '\0');
    show_chr("strchr hello l", "hello", 'l');
    show_chr("strchr hello z", "hello", 'z');
    /* strchr converts its argument to char: 321 - 256 = 65 is 'A', first found at offset 2. */
    show_chr("strchr xyAzA 321", "xyAzA", 321);
    /* 256 converts to 0, so this finds the terminator at offset 5. */
    show_chr("strchr hello 256", "hello", 256);
    show_chr("strchr high byte", "a\xe9z", 0xe9);
    /* -23 + 256 = 233 = 0xe9, the same byte as in the call above. */
    show_chr("strchr high byte negative", "a\xe9z", -23);
    return 0;
}
