/*
 * Gives fixed answers whatever the samples: no key, and -200.
 */
#include "PitchDetect.h"

namespace pitchtest {

std::optional<double> detectMidiKey(std::span<const float>, int) { return std::nullopt; }
double rmsDbfs(std::span<const float>) { return -200.0; }

} // namespace pitchtest
