# Installs the build into a scratch prefix, builds a target program against the installed
# runtime with the cross-compiler command that the README gives, and runs it.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DSOURCE=<hello.c> -DTARGETRUN=<path>
#         -DCC=<cross gcc> -P check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(prefix "${WORK}/prefix")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
foreach(f lib/ochre-target/libochrert.a include/ochre-target/unistd.h
        include/ochre-target/ochre/syscalls.def include/ochre-target/ochre/errno.def)
    if(NOT EXISTS "${prefix}/${f}")
        message(FATAL_ERROR "not installed: ${f}")
    endif()
endforeach()
execute_process(COMMAND "${CC}" -print-file-name=include
    OUTPUT_VARIABLE gccinc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The command of the README, word for word.
execute_process(COMMAND "${CC}" -march=mips1 -mfp32 -msoft-float -mno-abicalls -fno-pic -G0
        -EB -mabi=32 -ffreestanding -nostdinc -isystem "${prefix}/include/ochre-target"
        -isystem "${gccinc}" -O2 -static -nostdlib -Wl,--undefined=__start
        "${SOURCE}" -L "${prefix}/lib/ochre-target" -lochrert -o "${WORK}/hello"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${TARGETRUN}" "${WORK}/hello"
    OUTPUT_VARIABLE out RESULT_VARIABLE status)
if(NOT out STREQUAL "installed runtime\n" OR NOT status EQUAL 33)
    message(FATAL_ERROR "hello: status ${status}, output '${out}'")
endif()
file(REMOVE_RECURSE "${WORK}")
