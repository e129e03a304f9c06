/* Normal termination: nothing is buffered, so there is nothing to flush. */
#include <stdlib.h>
#include <unistd.h>

/* The same stub as _exit, declared as returning so that the fallback below is kept. */
extern void exit_call_exit(int status) __asm__("_exit");

void exit(int status) {
    exit_call_exit(status);
    /* _exit came back: read a misaligned word in the kernel's half of the address space
       so that the processor raises an address error. Written as an instruction, since
       the compiler would split a known misaligned read into safe partial loads. */
    unsigned int word = 0xeeeee00fu;
    __asm__ volatile("lw %0, 0(%0)" : "+r"(word) : : "memory");
    for (;;) {
    }
}
