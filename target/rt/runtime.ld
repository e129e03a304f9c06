/*
 * Added to the default linker script of every target executable. __start calls main
 * directly and runs no initialisers, so a program that needs any (a C++ global with a
 * dynamic initialiser, a constructor function) would silently start with them undone:
 * refuse to link it instead.
 */
ASSERT(SIZEOF(.preinit_array) == 0 && SIZEOF(.init_array) == 0 && SIZEOF(.ctors) == 0,
       "target executables run no initialisers: __start calls main directly")
