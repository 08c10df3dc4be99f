#include "BufferPolicy.h"

#include <algorithm>

BufferPolicy::BufferPolicy(const Limits& limits, Time now, Time start)
    : limits_(limits), lastUnderflow_(now), lastChange_(now)
{
    const bool learned = start >= limits.minimum && start <= limits.maximum;
    target_ = std::clamp(learned ? start : limits.initial, limits.minimum,
                         std::max(limits.minimum, limits.maximum));
}

bool BufferPolicy::underflow(Time now)
{
    lastUnderflow_ = now;
    if (!adaptive())
        return false;
    if (lastGrowth_ >= Time::zero() && now - lastGrowth_ < limits_.growHoldoff)
        return false;
    if (target_ >= limits_.maximum)
        return false;
    lastGrowth_ = now;
    lastChange_ = now;
    target_ = std::min(limits_.maximum, target_ + std::min(target_, limits_.growStep));
    return true;
}

bool BufferPolicy::tick(Time now)
{
    if (!adaptive() || target_ <= limits_.minimum || now - lastUnderflow_ < limits_.settleAfter
        || now - lastChange_ < limits_.settleAfter)
        return false;
    lastChange_ = now;
    target_ = std::max(limits_.minimum, target_ - limits_.settleStep);
    return true;
}
