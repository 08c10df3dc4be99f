#pragma once

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

// The time the idle release and the lost-output check read: steady_clock,
// or a test's own, so that those tests are exact and take no real time.
// (How long a press waits for an output opening is always real time.)
class DeviceClock {
public:
    virtual ~DeviceClock() = default;
    static constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::max();

    virtual std::int64_t nowNanos() const noexcept = 0;
    // Waits on `wake`, holding `lock`, until the clock reads `nanos` or it is
    // notified; it may return early. Never: until notified, as the idle
    // watcher sleeps with no output open or opening, so a test's clock sees
    // that sleep as well as the timed ones.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           std::int64_t nanos) const = 0;
};

// The steady clock, as a DeviceClock.
std::shared_ptr<const DeviceClock> steadyDeviceClock();
