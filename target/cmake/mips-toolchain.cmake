# Cross toolchain for the target machine: 32-bit big-endian MIPS, no operating-system
# libraries. Only the inner target project uses it; host flags never reach it.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(OCHRE_CROSS_PREFIX mips-linux-gnu- CACHE STRING "Prefix of the MIPS cross tools")
set(CMAKE_C_COMPILER ${OCHRE_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${OCHRE_CROSS_PREFIX}g++)
set(CMAKE_ASM_COMPILER ${OCHRE_CROSS_PREFIX}gcc)

# Nothing links during the compiler checks: there is no C library to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
