// Stands in for the target machine: the time limit of a run, kept by a thread of its own.
// Apart from machine.cpp, whose system-call names the thread headers' macros would take.
#pragma once

#include <chrono>

namespace targetrun {

// Calls fire(arg) at a deadline, and again every 10 ms until stopped: a stop of the
// emulator that comes between two of its runs is lost.
class DeadlineTimer {
  public:
    DeadlineTimer() = default;
    ~DeadlineTimer();
    DeadlineTimer(const DeadlineTimer &) = delete;
    DeadlineTimer &operator=(const DeadlineTimer &) = delete;

    bool start(std::chrono::steady_clock::time_point deadline, void (*fire)(void *), void *arg);
    void stop();
    bool fired() const; // whether the deadline has come

  private:
    struct State;
    State *state_ = nullptr;
};

} // namespace targetrun
