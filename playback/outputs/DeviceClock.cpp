#include "DeviceClock.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

class SteadyDeviceClock final : public DeviceClock {
public:
    std::int64_t nowNanos() const noexcept override
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   std::int64_t nanos) const override
    {
        if (nanos == Never) {
            wake.wait(lock);
            return;
        }
        wake.wait_until(lock, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::nanoseconds(nanos))));
    }
};

} // namespace

std::shared_ptr<const DeviceClock> steadyDeviceClock()
{
    static const auto clock = std::make_shared<const SteadyDeviceClock>();
    return clock;
}
