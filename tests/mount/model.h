// Model-based random test of a mounted volume: seeded random sequences of file-system calls
// made on the mount and on a reference directory, compared after every step.
//
// The reference is an ordinary directory; what the volume cannot hold is decided by the
// model (a name over 59 bytes: ENAMETOOLONG; ':' in a name: EINVAL; contents past 73,216
// bytes: EFBIG), which then leaves the reference unchanged. ENOSPC from the mount is taken
// when the mount's free blocks cannot hold the call, and the reference is left unchanged; in
// both cases the comparison that follows shows that nothing was half written.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace mounttest {

struct SequenceOptions {
    uint64_t seed = 1;
    int steps = 100;
    // Free blocks another writer may take or give back between a call and its statfs
    // (several processes on one volume).
    uint64_t space_slack = 0;
    // Stop quietly at the first call that finds the mount gone (the kill test).
    bool expect_kill = false;
};

struct SequenceResult {
    std::string failure; // empty when every step matched
    int steps_done = 0;
    bool killed = false;
    // After a kill: the paths (relative to the roots) the call in flight may have changed,
    // with everything below them and every other name of the same file.
    std::set<std::string> uncertain;
    std::string log; // the calls made, one a line
    // How often each errno came back from the mount, so a test can show that the sequence
    // reached the refusals it is meant to compare.
    std::map<int, int> refusals;
};

// Runs one sequence with mount and ref as the two roots (both exist and start out equal).
SequenceResult model_run(const std::string &mount, const std::string &ref,
                         const SequenceOptions &opt);

// Compares the trees below mount and ref: names, kinds, sizes, contents, link counts and which
// names are links of one file. Paths in uncertain (and below them) are not compared. Returns
// the first difference, or "".
std::string model_compare(const std::string &mount, const std::string &ref,
                          const std::set<std::string> &uncertain = {});

} // namespace mounttest
