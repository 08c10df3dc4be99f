#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// How a PulseStream connects and how much it buffers. The buffer target is
// the stream's tlength: the audio queued ahead of the sound server. Setting
// minimumTarget == maximumTarget gives a fixed buffer.
struct PulseStreamConfig {
    std::string server; // empty: libpulse's default (PULSE_SERVER, then the user's server)
    std::string applicationName = "Ondrapel";
    int sampleRate = 44100;
    int blockFrames = 64; // the renderer is always called with this many frames

    // Adaptive buffer: start small, grow at an underflow, settle back slowly
    // after a quiet stretch. 6 ms (5 blocks at 44.1 kHz) sounds a press within
    // about 7 ms on a quiet machine; a busy one delays even a real-time
    // thread by 5-18 ms now and then. A press waits behind up to about the
    // whole target (p95 measured at the sink's monitor: target + 3 ms), so
    // 20 ms keeps it within 25 ms at the worst.
    std::chrono::microseconds initialTarget{6000};
    std::chrono::microseconds minimumTarget{6000};
    std::chrono::microseconds maximumTarget{20000};
    // At an underflow the target grows by the smaller of this and itself.
    std::chrono::microseconds growStep{5000};
    // After this long without an underflow (and without a change), the
    // target shrinks by settleStep, and again after each further stretch.
    // Each step down under lasting load costs at most one dropout, so this
    // bounds them to 4 a minute.
    std::chrono::milliseconds settleAfter{15000};
    std::chrono::microseconds settleStep{2000};

    // The stream's thread asks for SCHED_FIFO at this priority (0: it does
    // not), as FluidSynth's own drivers do (audio.realtime-prio 60). Where
    // the system refuses (no RLIMIT_RTPRIO), it says so once and goes on.
    int realtimePriority = 60;

    // A hung (stopped) server accepts the socket and then answers nothing:
    // open gives up after this long.
    std::chrono::milliseconds connectTimeout{1500};

    // Called on the stream's thread (or in open); anything it throws is
    // swallowed, as it runs under libpulse's C frames.
    std::function<void(const std::string&)> diagnostics;
};

// A float32 stereo playback stream on libpulse's asynchronous API, with its
// own mainloop thread. It owns the connection to the sound server and asks
// the renderer for audio in fixed blocks as the server drains its buffer, so
// the render block stays small while the safety buffer adapts to the
// machine's scheduling. It serves PulseAudio and PipeWire's pipewire-pulse.
class PulseStream {
public:
    // Called on the stream's own thread with zeroed buffers of `frames`
    // (always PulseStreamConfig::blockFrames). Must not block for long; an
    // exception it throws is caught, reported once, and the block stays silent.
    using Render = std::function<void(int frames, float* left, float* right)>;

    // Connects, creates and starts the stream; returns nullptr with `why`
    // filled when it can't (no server, refused, no sink, timeout). Blocks
    // for at most about config.connectTimeout.
    static std::unique_ptr<PulseStream> open(const PulseStreamConfig& config, Render render,
                                             std::string& why);

    // Stops the stream and disconnects without waiting for the server, so a
    // hung server cannot hold it. Must not be called on the stream's thread.
    ~PulseStream();
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    // Drops the audio queued in the server and plays fresh audio at once:
    // on the stream's thread, `action` runs (e.g. the synth's note-on),
    // then a full target is rendered and queued. So a press sounds after
    // the sink's own latency, not after the whole safety buffer. A later
    // call replaces an action not yet run. Never blocks on the renderer or
    // the server; any thread but the stream's.
    void restart(std::function<void()> action);

    // The context or the stream has failed (server lost) since open.
    bool failed() const;
    // The sink is suspended (pactl suspend-sink): it asks for no audio until
    // it is resumed.
    bool suspended() const;
    std::uint64_t underflows() const;
    // The buffer target now (it moves when the buffer adapts).
    std::chrono::microseconds currentTarget() const;

    struct State;

private:
    explicit PulseStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
