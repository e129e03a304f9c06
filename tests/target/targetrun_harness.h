// Runs target programs through the stand-in for the runtime's tests: the paths come from
// CTest's environment, and every test works in a temporary directory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rttest {

// A path that CTest passes in the environment (fails the test when it is missing).
std::string env_path(const char *name);
std::string targetrun_path();
std::string target_program(const std::string &name);

struct Run {
    int status = -1;     // exit status
    int host_signal = 0; // non-zero if targetrun itself was killed: always a defect
    pid_t pid = 0;       // targetrun's process identifier
    std::string out;
    std::string err;
};

struct RunRequest {
    std::vector<std::string> args;    // after "targetrun"
    std::string cwd;                  // empty: the test's own
    std::vector<std::string> env_add; // NAME=VALUE added to the environment
    std::vector<int> closed = {};     // standard descriptors to start the program without
    // A write with a null buffer fails with EFAULT, as on a kernel that checks every
    // pointer, whatever the count.
    bool null_buffer_faults = false;
};

// Runs targetrun with standard input from /dev/null, capturing both output streams. A run
// that takes more than 20 seconds is killed and fails the test.
Run run(const RunRequest &req);
// The same for any program: req.args[0] is its path.
Run run_command(const RunRequest &req);
// The same with nothing but the arguments.
inline Run run_args(std::vector<std::string> args) {
    return run(RunRequest{std::move(args), {}, {}});
}

// A fresh directory under $TMPDIR, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::string read_text(const std::string &path);

} // namespace rttest
