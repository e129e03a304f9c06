# Target programs of the exec test, built with ochre_target_executable like every target
# executable. printargs is the program that the tests place at testbin/printf, where
# spawnprobe executes it.
ochre_target_executable(spawnprobe spawnprobe/main.cpp)
ochre_target_executable(printargs spawnprobe/printargs.cpp)
