#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Records a sink's monitor (what the sink really played), its left channel as
// float, and when each sample was played, for tests and benchmarks that check
// sound at the device rather than in the renderer. It owns a libpulse record
// stream on a mainloop thread of its own.
class MonitorRecorder {
public:
    using Clock = std::chrono::steady_clock;

    // Starts recording `source` on `server` at once. Throws
    // std::runtime_error saying why when it cannot.
    // With `withClock`, the source's third channel (aux0) is kept too, for
    // clockAt(): a bench's sink clock writes its own frame count there.
    MonitorRecorder(const std::string& server, int sampleRate,
                    const std::string& source = "ondrapel_null.monitor", bool withClock = false);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;

    // Everything recorded so far.
    std::vector<float> samples() const;
    std::size_t size() const;
    // When sample `index` was played, from the least delayed deliveries of
    // the second after it: a sample is never later than the moment it
    // reached us, and the source clock runs at the sample rate. The end of
    // time when nothing after it has come yet.
    Clock::time_point timeOf(std::size_t index) const;
    // The first sample at or after `from` whose magnitude exceeds `level`.
    std::size_t firstAbove(float level, std::size_t from) const;
    // The clock channel at sample `index`; NaN without one or before it came.
    float clockAt(std::size_t index) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

namespace monitor {

// Runs of exact zeros at least `minimumFrames` long inside samples[from, to):
// a sink plays exact zeros only where its stream had nothing to give.
int dropouts(const std::vector<float>& samples, std::size_t from, std::size_t to,
             std::size_t minimumFrames);

} // namespace monitor
