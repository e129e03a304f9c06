# The formatted-output tests: the engine built for the host against the shared table of
# cases, and the runtime's printf, snprintf and assertion reporter run on the target.
ochre_target_test(printf_test
    printf_engine_test.cpp
    printf_target_test.cpp
    ${PROJECT_SOURCE_DIR}/target/common/libc/printf/__printf.cpp)
target_link_libraries(printf_test PRIVATE targetrun_harness)
