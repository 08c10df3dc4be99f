/*
 * Turns rendered stereo audio into figures a test can assert on: a pitch as a MIDI key, a loudness
 * in dBFS and the place where sound begins. The pitch path mixes both channels to mono, feeds
 * aubio one hop at a time and takes the median of the estimates that are above zero. soundsKey
 * builds on that path and asks for the loudness only when no pitch came out, to put it in the
 * failure text.
 */
#include "PitchDetect.h"

#include <aubio/aubio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace pitchdetect {

namespace {

// The detector analyses the latest 4096 frames and moves on by 512, so successive estimates
// overlap; at 48000 Hz that is about 85 ms of audio, renewed every 10.7 ms.
constexpr unsigned WindowFrames = 4096;
constexpr unsigned HopFrames = 512;
constexpr float AudibleDb = -50.0f;

struct PitchDeleter {
    void operator()(aubio_pitch_t* p) const { del_aubio_pitch(p); }
};
struct VecDeleter {
    void operator()(fvec_t* v) const { del_fvec(v); }
};

} // namespace

std::optional<double> midiKey(std::span<const float> interleavedStereo, int sampleRate)
{
    // Checked before the cast below, which would turn a negative rate into a huge unsigned one.
    if (sampleRate <= 0)
        return std::nullopt;
    const std::unique_ptr<aubio_pitch_t, PitchDeleter> detector(
        new_aubio_pitch("yinfft", WindowFrames, HopFrames, static_cast<unsigned>(sampleRate)));
    const std::unique_ptr<fvec_t, VecDeleter> hop(new_fvec(HopFrames));
    const std::unique_ptr<fvec_t, VecDeleter> result(new_fvec(1));
    if (!detector || !hop || !result)
        return std::nullopt;
    aubio_pitch_set_unit(detector.get(), "midi");
    aubio_pitch_set_silence(detector.get(), AudibleDb);

    std::vector<double> keys;
    const std::size_t frames = interleavedStereo.size() / 2;
    // Only whole hops are analysed: 1300 frames give hops at 0 and 512, and the last 276 frames
    // are ignored. The detector keeps earlier hops in its window, so they must be fed in order.
    for (std::size_t start = 0; start + HopFrames <= frames; start += HopFrames) {
        for (unsigned i = 0; i < HopFrames; ++i) {
            const std::size_t f = start + i;
            const float mono = 0.5f * (interleavedStereo[2 * f] + interleavedStereo[2 * f + 1]);
            fvec_set_sample(hop.get(), mono, i);
        }
        aubio_pitch_do(detector.get(), hop.get(), result.get());
        const float key = fvec_get_sample(result.get(), 0);
        // YIN-FFT's confidence is not meaningful in aubio 0.4; its silence
        // gate (0 for quiet hops) and the median over hops do the filtering.
        if (key > 0.0f)
            keys.push_back(static_cast<double>(key));
    }
    if (keys.empty())
        return std::nullopt;
    // With an even count this picks the upper of the two middle values, index 2 of 4, rather than
    // their mean. The empty case has returned already, so the iterator can be dereferenced.
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
    std::nth_element(keys.begin(), middle, keys.end());
    return *middle;
}

double rmsDbfs(std::span<const float> interleavedStereo)
{
    // Without this the division below would be 0/0 and give NaN instead of silence.
    if (interleavedStereo.empty())
        return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (const float s : interleavedStereo)
        sum += static_cast<double>(s) * static_cast<double>(s);
    const double rms = std::sqrt(sum / static_cast<double>(interleavedStereo.size()));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

std::optional<std::size_t> firstFrameAbove(std::span<const float> interleavedStereo, double dbfs)
{
    // Converts decibels to linear amplitude once, before the scan: -20 dBFS becomes 0.1.
    const double threshold = std::pow(10.0, dbfs / 20.0);
    // Samples of both channels are scanned in order, so halving the index gives the frame: sample
    // 7, a right one, lies in frame 3.
    for (std::size_t i = 0; i < interleavedStereo.size(); ++i)
        if (std::fabs(static_cast<double>(interleavedStereo[i])) > threshold)
            return i / 2;
    return std::nullopt;
}

::testing::AssertionResult soundsKey(std::span<const float> interleavedStereo, int sampleRate,
                                     double key)
{
    const std::optional<double> heard = midiKey(interleavedStereo, sampleRate);
    if (!heard)
        return ::testing::AssertionFailure() << "no pitch heard (" << rmsDbfs(interleavedStereo)
                                             << " dBFS), expected MIDI key " << key;
    // For key 69 a pitch of 69.4 passes and 69.6 fails; a difference of exactly 0.5 still passes.
    if (std::fabs(*heard - key) > 0.5)
        return ::testing::AssertionFailure() << "heard MIDI key " << *heard << ", expected " << key;
    return ::testing::AssertionSuccess();
}

} // namespace pitchdetect
