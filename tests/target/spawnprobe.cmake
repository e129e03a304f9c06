# The exec test program, run through the stand-in.
ochre_target_test(spawnprobe_test spawnprobe_test.cpp)
target_link_libraries(spawnprobe_test PRIVATE targetrun_harness)
