#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

// Feeds a sound graph's cycles, of whatever length the graph asks for, from a
// renderer that always works in BlockFrames, and holds the audio back by one
// fade. The renderer cuts a sounding note dead when the next one opens (its
// blocks turn to exact silence); the hold lets that cut be faded out, under a
// raised cosine over the frames before it, instead of clicking. Its storage
// is fixed, so nothing allocates on the audio thread.
class CycleAdapter {
public:
    static constexpr int BlockFrames = 64;
    // A longer cycle is cut to this; no graph asks for one (8192 frames is
    // 171 ms at 48 kHz).
    static constexpr int MaxCycleFrames = 8192;
    static constexpr int MaxFadeFrames = 256;
    // Fills zeroed buffers with `frames` frames; called on the audio thread.
    using Render = std::function<void(int frames, float* left, float* right)>;

    // fadeFrames: the fade's length, and the delay it costs (clamped to
    // 0..MaxFadeFrames).
    explicit CycleAdapter(int fadeFrames);

    // Writes `frames` interleaved stereo frames into `out` (at most
    // MaxCycleFrames; returns how many), rendering blocks as needed. A render
    // that throws leaves its block silent, and `onThrow` is called.
    int fill(float* out, int frames, const Render& render,
             const std::function<void()>& onThrow = {}) noexcept;

    int fadeFrames() const { return fade_; }
    // Cuts faded so far.
    std::uint64_t cutsFaded() const { return cutsFaded_.load(std::memory_order_relaxed); }

private:
    void renderBlock(const Render& render, const std::function<void()>& onThrow) noexcept;

    // Frames held: a cycle, a block rendered beyond it and the fade, rounded
    // up to a power of two so that positions wrap with a mask.
    static constexpr std::uint64_t RingFrames = 16384;
    static_assert(RingFrames >= MaxCycleFrames + BlockFrames + MaxFadeFrames);

    const int fade_;
    std::array<float, 2 * RingFrames> ring_{}; // interleaved
    std::uint64_t read_ = 0;                   // next frame out
    std::uint64_t written_ = 0;                // next frame rendered
    std::array<float, BlockFrames> left_{};
    std::array<float, BlockFrames> right_{};
    std::atomic<std::uint64_t> cutsFaded_{0};
};
