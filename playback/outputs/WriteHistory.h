#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The stream's last written audio, by frame, in a ring allocated once at
// open: a press writes fresh audio over part of the queue and fades the old
// audio there out beneath it, which it can only do knowing exactly what it
// wrote. Used on the stream's thread only; nothing here allocates after
// reserve().
class WriteHistory {
public:
    // Room for `frames` interleaved stereo frames.
    void reserve(std::size_t frames) { ring_.assign(2 * frames, 0.0f); }

    // Appends `frames` interleaved stereo frames.
    void remember(const float* interleaved, std::size_t frames) noexcept;
    // The last `frames` written are to be written over: the next remember()
    // continues from there.
    void rewind(std::uint64_t frames) noexcept { written_ -= frames; }
    // Adds the audio written from `written() - back` on, faded out over
    // `fade` frames, to the start of `interleaved`.
    void fadeUnder(float* interleaved, std::uint64_t back, std::uint64_t fade) const noexcept;

    // Frames written since open.
    std::uint64_t written() const { return written_; }
    std::size_t capacity() const { return ring_.size() / 2; }

private:
    std::vector<float> ring_;
    std::uint64_t written_ = 0;
};
