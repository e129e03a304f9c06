/* The freestanding definitions of the target runtime, from the compiler's built-in types. */
#ifndef OCHRE_STDDEF_H
#define OCHRE_STDDEF_H

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;

#ifdef __cplusplus
#define NULL __null
#else
#define NULL ((void *)0)
#endif

#define offsetof(type, member) __builtin_offsetof(type, member)

#endif
