#include "CycleAdapter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Below this (-100 dBFS) the sound before a silence is no step worth fading.
constexpr float AudibleLevel = 1e-5f;

constexpr std::uint64_t Mask(std::uint64_t frames)
{
    return frames - 1;
}

} // namespace

CycleAdapter::CycleAdapter(int fadeFrames) : fade_(std::clamp(fadeFrames, 0, MaxFadeFrames))
{
    // The delay: the first fade_ frames out are silence.
    written_ = static_cast<std::uint64_t>(fade_);
}

int CycleAdapter::fill(float* out, int frames, const Render& render,
                       const std::function<void()>& onThrow) noexcept
{
    const auto wanted = static_cast<std::uint64_t>(std::clamp(frames, 0, MaxCycleFrames));
    const auto hold = static_cast<std::uint64_t>(fade_);
    while (written_ - read_ < wanted + hold)
        renderBlock(render, onThrow);
    constexpr std::uint64_t mask = Mask(RingFrames);
    for (std::uint64_t i = 0; i < wanted; ++i) {
        const std::uint64_t at = (read_ + i) & mask;
        out[2 * i] = ring_[2 * at];
        out[2 * i + 1] = ring_[2 * at + 1];
    }
    read_ += wanted;
    return static_cast<int>(wanted);
}

void CycleAdapter::renderBlock(const Render& render, const std::function<void()>& onThrow) noexcept
{
    left_.fill(0.0f);
    right_.fill(0.0f);
    try {
        render(BlockFrames, left_.data(), right_.data());
    } catch (...) {
        left_.fill(0.0f);
        right_.fill(0.0f);
        if (onThrow)
            onThrow();
    }
    constexpr std::uint64_t mask = Mask(RingFrames);
    const bool silent =
        std::all_of(left_.begin(), left_.end(), [](float s) { return s == 0.0f; })
        && std::all_of(right_.begin(), right_.end(), [](float s) { return s == 0.0f; });
    if (silent && fade_ > 0) {
        // The frames before this block are still held (at least fade_ of
        // them are never handed out before the next block is rendered).
        const std::uint64_t last = (written_ - 1) & mask;
        if (std::fabs(ring_[2 * last]) > AudibleLevel
            || std::fabs(ring_[2 * last + 1]) > AudibleLevel) {
            const std::uint64_t from = written_ - static_cast<std::uint64_t>(fade_);
            for (int i = 0; i < fade_; ++i) {
                const auto gain =
                    static_cast<float>(0.5
                                       * (1.0
                                          + std::cos(std::numbers::pi * static_cast<double>(i + 1)
                                                     / static_cast<double>(fade_ + 1))));
                const std::uint64_t at = (from + static_cast<std::uint64_t>(i)) & mask;
                ring_[2 * at] *= gain;
                ring_[2 * at + 1] *= gain;
            }
            cutsFaded_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    for (int i = 0; i < BlockFrames; ++i) {
        const std::uint64_t at = (written_ + static_cast<std::uint64_t>(i)) & mask;
        ring_[2 * at] = left_[static_cast<std::size_t>(i)];
        ring_[2 * at + 1] = right_[static_cast<std::size_t>(i)];
    }
    written_ += BlockFrames;
}
