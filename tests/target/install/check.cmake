# Installs the build into a scratch prefix, builds a target program against the installed
# runtime with the cross-compiler command that the README gives, and runs it; a program
# that needs an initialiser must not link.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DSOURCE_DIR=<this folder>
#         -DTARGETRUN=<path> -DCC=<cross gcc> -P check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(prefix "${WORK}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(f lib/ochre-target/libochrert.a lib/ochre-target/runtime.ld
        include/ochre-target/unistd.h include/ochre-target/ochre/syscalls.def
        include/ochre-target/ochre/errno.def)
    if(NOT EXISTS "${prefix}/${f}")
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()
execute_process(COMMAND "${CC}" -print-file-name=include
    OUTPUT_VARIABLE gccinc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# The command of the README, word for word.
set(flags -march=mips1 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0 -EB -mabi=32
    -ffreestanding -nostdinc -isystem "${prefix}/include/ochre-target" -isystem "${gccinc}"
    -O2 -static -nostdlib -Wl,--undefined=__start)
set(libs "${prefix}/lib/ochre-target/runtime.ld" -L "${prefix}/lib/ochre-target" -lochrert)
execute_process(COMMAND "${CC}" ${flags} "${SOURCE_DIR}/hello.c" ${libs} -o "${WORK}/hello"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${TARGETRUN}" "${WORK}/hello"
    OUTPUT_VARIABLE out RESULT_VARIABLE status)
if(NOT out STREQUAL "installed runtime\n" OR NOT status EQUAL 33)
    message(FATAL_ERROR "hello: status ${status}, output '${out}'")
endif()

execute_process(COMMAND "${CC}" ${flags} -fno-exceptions -fno-rtti
        "${SOURCE_DIR}/initialiser.cpp" ${libs} -o "${WORK}/initialiser"
    OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE status)
if(status EQUAL 0 OR NOT err MATCHES "target executables run no initialisers")
    message(FATAL_ERROR "a program with an initialiser linked: status ${status}, ${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
