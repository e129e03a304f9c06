/*
 * Calls a function from a helper thread once a deadline passes, then repeats the call until told
 * to quit. start, stop and the destructor belong to one owner, since state_ has no lock; the
 * thread shares only the State behind it. The call runs with the mutex held, so it must not call
 * stop.
 */
#include "deadline.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace targetrun {

struct DeadlineTimer::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false; // guarded by mutex
    std::atomic<bool> fired{false};
    std::thread thread;
};

DeadlineTimer::~DeadlineTimer() {
    stop();
    delete state_;
}

bool DeadlineTimer::start(std::chrono::steady_clock::time_point deadline, void (*fire)(void *),
                          void *arg) {
    stop();
    delete state_;
    state_ = new State;
    State *s = state_;
    try {
        s->thread = std::thread([s, deadline, fire, arg] {
            std::unique_lock<std::mutex> lock(s->mutex);
            auto until = deadline;
            while (!s->wake.wait_until(lock, until, [s] { return s->done; })) {
                s->fired = true;
                fire(arg);
                until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
            }
        });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void DeadlineTimer::stop() {
    // A thread that failed to start is not joinable. State stays after the join, so fired() still
    // answers.
    if (state_ == nullptr || !state_->thread.joinable()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        state_->done = true;
    }
    state_->wake.notify_all();
    state_->thread.join();
}

bool DeadlineTimer::fired() const {
    return state_ != nullptr && state_->fired;
}

} // namespace targetrun
