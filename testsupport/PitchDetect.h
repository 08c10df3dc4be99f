#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <span>

// Checks on rendered audio for tests: which note sounds, and how loud. Audio
// is interleaved stereo float (L, R, L, R, ...), as TMediaPlayer renders it.
namespace pitchdetect {

// The pitch of the audio as a fractional MIDI key (69.0 is A 440 Hz): the
// median of aubio's YIN-FFT estimates over its audible stretches (hops above
// -50 dB). Empty when no stretch is audible and pitched.
std::optional<double> midiKey(std::span<const float> interleavedStereo, int sampleRate);

// Root mean square of all samples, in dB relative to full scale (a full-scale
// square wave is 0). Silence gives -inf.
double rmsDbfs(std::span<const float> interleavedStereo);

// Index of the first frame whose louder channel exceeds `dbfs` in magnitude;
// empty when none does.
std::optional<std::size_t> firstFrameAbove(std::span<const float> interleavedStereo, double dbfs);

// Passes when the audio is pitched and its pitch is `key` within half a
// semitone; the failure says what was heard instead.
::testing::AssertionResult soundsKey(std::span<const float> interleavedStereo, int sampleRate,
                                     double key);

} // namespace pitchdetect
