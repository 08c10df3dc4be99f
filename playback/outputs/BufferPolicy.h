#pragma once

#include <chrono>

// When the stream's safety buffer grows and when it settles back, apart from
// the stream and from any clock: the caller passes the time of each event,
// so the rules can be checked exactly, case by case. It grows at an
// underflow (once for a burst), and shrinks one step after a quiet stretch.
class BufferPolicy {
public:
    using Time = std::chrono::microseconds; // on any monotonic clock

    struct Limits {
        Time initial{20000};
        Time minimum{20000};
        Time maximum{60000};
        // At an underflow the target grows by the smaller of this and itself.
        Time growStep{10000};
        // One stall of the machine shows as a burst of underflows while the
        // stream restarts: the target grows once for the burst.
        Time growHoldoff{200000};
        // After this long without an underflow and without a change, the
        // target shrinks by settleStep, and again after each further stretch.
        Time settleAfter{15000000};
        Time settleStep{5000};
    };

    // `start` within [minimum, maximum] (a target learned earlier), else
    // limits.initial, clamped.
    BufferPolicy(const Limits& limits, Time now, Time start = Time::zero());

    // An underflow at `now`; true when the target changed.
    bool underflow(Time now);
    // A periodic check at `now`; true when the target settled a step down.
    bool tick(Time now);
    // Keeps the target where it is from now on.
    void freeze() { frozen_ = true; }

    Time target() const { return target_; }
    bool adaptive() const { return !frozen_ && limits_.minimum < limits_.maximum; }

private:
    Limits limits_;
    Time target_;
    Time lastUnderflow_;
    Time lastChange_;
    Time lastGrowth_{-1};
    bool frozen_ = false;
};
