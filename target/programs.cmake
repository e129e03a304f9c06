# Target programs of the exec test, built with ochre_target_executable like every target
# executable. printargs is the program that the tests place at testbin/printf, where
# spawnprobe executes it.
ochre_target_executable(spawnprobe spawnprobe/main.cpp)
ochre_target_executable(printargs spawnprobe/printargs.cpp)

# The README's example runs spawnprobe from target/ in the build folder, where it finds
# printargs as testbin/printf.
add_custom_command(TARGET printargs POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:printargs> ${OCHRE_TARGET_BIN}/../testbin/printf
    VERBATIM)
