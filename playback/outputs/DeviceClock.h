#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

// The time the idle release and the lost-output check read: steady_clock,
// or a test's own, so that those tests are exact and take no real time.
// (How long a press waits for an output opening is always real time.)
class DeviceClock {
public:
    virtual ~DeviceClock() = default;
    virtual std::int64_t nowNanos() const noexcept = 0;
    // Waits on `wake`, holding `lock`, until the clock reads `nanos` or it is
    // notified; it may return early.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                           std::int64_t nanos) const = 0;
};

// The steady clock, as a DeviceClock.
std::shared_ptr<const DeviceClock> steadyDeviceClock();
