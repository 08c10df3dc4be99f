#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A sink whose monitor carries its own timeline, so that a press can be dated
// where the sink plays it, although its monitor hears each frame when it is
// rendered, ahead of that (as PulseAudio's null sink does). It loads a float,
// three-channel null sink on the server and makes it the default, then, once
// started, plays on the third channel (aux0) a stream whose every sample is
// its own frame number. Each recorded frame then names its place on the
// sink's timeline, a rewind's re-rendered stretch included, and the server's
// timing of the same stream says which frame is playing at a given moment.
class SinkClock {
public:
    static constexpr const char* SinkName = "ondrapel_clocked";
    static constexpr const char* MonitorName = "ondrapel_clocked.monitor";
    // Frame numbers wrap at this: every value below it is exact in a float.
    static constexpr std::int64_t Wrap = std::int64_t{1} << 20;

    // Throws std::runtime_error saying why when the sink cannot be set up.
    SinkClock(const std::string& server, int sampleRate);
    ~SinkClock();
    SinkClock(const SinkClock&) = delete;
    SinkClock& operator=(const SinkClock&) = delete;

    // Starts the clock's stream; the timeline counts from its first frame.
    void start();
    // The clock frame the sink is playing now, from a fresh timing update;
    // empty when the server does not give one within a second.
    std::optional<std::int64_t> playingNow();
    // The frame a recorded clock sample names.
    static std::int64_t frameOf(float clockSample);
    // Milliseconds from clock frame `from` to `to`, across a wrap.
    double millisecondsBetween(std::int64_t from, std::int64_t to) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};
