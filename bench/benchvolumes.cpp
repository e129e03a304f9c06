/*
 * Builds the benchmarks' volumes and times whole child programs on a steady clock, taking peak
 * memory and status from the wait for the child.
 */
#include "benchvolumes.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

kit::Layout buildfiles(const std::string &path, uint32_t files, uint32_t spare) {
    kit::VolumeBuilder b("bench");
    constexpr uint32_t perdir = 1000;
    kit::VolumeBuilder::Node dir = b.root();
    for (uint32_t i = 0; i < files; i++) {
        // Starts a directory at each multiple of 1000, so file 2500 becomes f500 in d2.
        if (i % perdir == 0) {
            dir = b.mkdir(b.root(), "d" + std::to_string(i / perdir));
        }
        b.mkfile(dir, "f" + std::to_string(i % perdir), 512, 0x5A);
    }
    b.extra_free(spare);
    return b.build(path);
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Sample runprogram(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails; the parent then reports 127, as it does when fork or
        // wait4 fails.
        _exit(127);
    }
    int st = 0;
    struct rusage ru {};
    // wait4 fills ru for this child alone, so earlier runs do not raise its peak.
    if (pid < 0 || wait4(pid, &st, 0, &ru) < 0) {
        return {now() - t0, 0, 127};
    }
    return {now() - t0, ru.ru_maxrss, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)};
}

std::vector<uint32_t> parselist(const char *text) {
    std::vector<uint32_t> v;
    for (const char *p = text; *p != '\0';) {
        // strtoul moves p past the digits: "10,20" leaves it on the comma, skipped before 20 is
        // read.
        v.push_back(static_cast<uint32_t>(strtoul(p, const_cast<char **>(&p), 10)));
        if (*p == ',') {
            p++;
        }
    }
    return v;
}

} // namespace bench
