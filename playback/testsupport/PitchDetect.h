/*
 * Declares two measurements over float samples; the key may be absent.
 */
#pragma once

#include <optional>
#include <span>

namespace pitchtest {

std::optional<double> detectMidiKey(std::span<const float> interleavedStereo, int sampleRate);
double rmsDbfs(std::span<const float> interleavedStereo);

} // namespace pitchtest
