#pragma once

// What the stream benchmarks share: the tone they play, the busy loops they
// run beside it and the percentiles they report.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <numbers>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace bench {

// Tone on demand: sustained, or a 100 ms burst from the first block after a
// press. Called on the audio thread only, apart from the atomics; `right`
// may be null for a mono buffer.
class ToneSource {
public:
    explicit ToneSource(int rate) : rate_(rate) {}
    std::atomic<bool> sustained{false};
    // When the audio thread started the latest burst, steady-clock ticks.
    std::atomic<std::chrono::steady_clock::rep> started{0};
    // The audio thread's scheduling policy, seen once.
    std::atomic<int> policy{-1};

    void press() { pending_.store(true); }

    void render(int frames, float* left, float* right)
    {
        if (policy.load(std::memory_order_relaxed) < 0)
            policy = ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
        if (pending_.exchange(false)) {
            burst_ = rate_ / 10;
            phase_ = 0;
            started = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        if (!sustained && burst_ <= 0) {
            std::fill(left, left + frames, 0.0f);
            if (right != nullptr)
                std::fill(right, right + frames, 0.0f);
            return;
        }
        for (int i = 0; i < frames; ++i) {
            // A cosine: the very first sample is already loud.
            left[i] = static_cast<float>(0.3 * std::cos(phase_));
            if (right != nullptr)
                right[i] = left[i];
            phase_ = std::fmod(phase_ + 2 * std::numbers::pi * 440.0 / rate_, 2 * std::numbers::pi);
        }
        burst_ -= frames;
    }

private:
    int rate_;
    std::atomic<bool> pending_{false};
    int burst_ = 0;
    double phase_ = 0;
};

// CPU-bound shell loops, as a busy desktop has; ended by the destructor, or
// by `timeout` should the benchmark die first.
class BusyLoops {
public:
    explicit BusyLoops(int count)
    {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("timeout", "timeout", "900", "sh", "-c", "while :; do :; done",
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0)
                pids_.push_back(pid);
        }
    }
    ~BusyLoops()
    {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// The value at fraction `p` of the sorted values (nearest rank); NaN for none.
inline double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// CPU seconds this process has used, on every thread: the stream's own,
// the real-time one included, and the monitor's recorder.
inline double processCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace bench
