#include "CutTail.h"

#include <algorithm>
#include <cmath>
#include <numbers>

float CutTail::gain(int frame) noexcept
{
    // A raised cosine that reaches zero one frame after the last.
    return static_cast<float>(
        0.5
        * (1.0 + std::cos(std::numbers::pi * static_cast<double>(frame + 1) / (TailFrames + 1))));
}

void CutTail::clear() noexcept
{
    left_.fill(0.0f);
    right_.fill(0.0f);
}

void CutTail::publish(std::uint64_t follows) noexcept
{
    follows_ = follows;
    for (int i = 0; i < TailFrames; ++i) {
        const float g = gain(i);
        left_[static_cast<std::size_t>(i)] *= g;
        right_[static_cast<std::size_t>(i)] *= g;
    }
    ready_.store(true, std::memory_order_release);
}

void CutTail::publishRamp(std::uint64_t follows, float lastLeft, float lastRight) noexcept
{
    left_.fill(lastLeft);
    right_.fill(lastRight);
    publish(follows);
}

void CutTail::mixInto(std::uint64_t block, int frames, float* left, float* right) noexcept
{
    if (!ready_.load(std::memory_order_acquire))
        return;
    if (at_ == 0) {
        if (block <= follows_)
            return;
        if (block != follows_ + 1) {
            drop();
            return;
        }
        mixed_.fetch_add(1, std::memory_order_relaxed);
    }
    const int count = std::min(frames, TailFrames - at_);
    for (int i = 0; i < count; ++i) {
        left[i] += left_[static_cast<std::size_t>(at_ + i)];
        right[i] += right_[static_cast<std::size_t>(at_ + i)];
    }
    at_ += count;
    if (at_ == TailFrames)
        drop();
}

void CutTail::drop() noexcept
{
    at_ = 0;
    ready_.store(false, std::memory_order_release);
}
