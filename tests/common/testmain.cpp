// Test entry point: arguments --env=NAME=VALUE (which CTest passes with the paths of the
// programs under test) become environment variables before the tests run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "--env=", 6) == 0) {
            std::string setting = argv[i] + 6;
            auto eq = setting.find('=');
            if (eq != std::string::npos) {
                setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
            }
        }
    }
    return RUN_ALL_TESTS();
}
