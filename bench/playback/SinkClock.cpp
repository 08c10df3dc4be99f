/*
 * Plays a ramp of frame numbers into a null sink loaded on a PulseAudio server, and turns recorded
 * samples and the server's timing back into frames. The constructor connects, loads the sink and
 * makes it the default; start() then attaches the stream, and until it has, playingNow() returns
 * empty. Callbacks run on the mainloop's own thread and share State with callers under the
 * mainloop lock: a caller sends a request, waits, and a callback's signal wakes it to check again.
 */
#include "SinkClock.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

struct SinkClock::State {
    int sampleRate = 0;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // PA_INVALID_INDEX means no module is loaded, so the destructor has nothing to unload.
    std::uint32_t module = PA_INVALID_INDEX;
    std::int64_t written = 0; // frames; mainloop thread only

    // Also cleans up after a constructor that threw partway, since state_ is already built by
    // then; hence the null checks.
    ~State()
    {
        if (!mainloop)
            return;
        pa_threaded_mainloop_lock(mainloop);
        if (stream) {
            pa_stream_set_write_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            if (module != PA_INVALID_INDEX)
                if (pa_operation* o = pa_context_unload_module(context, module, nullptr, nullptr))
                    pa_operation_unref(o);
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        // The lock must be released before the stop, which joins the mainloop thread; that thread
        // needs the lock to finish.
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }
};

namespace {

// Callbacks run with the mainloop lock held, so a waiter cannot miss a change between its check
// and its wait.
void signalState(void* userdata) noexcept
{
    pa_threaded_mainloop_signal(static_cast<SinkClock::State*>(userdata)->mainloop, 0);
}

// Waits, with the mainloop locked, until `o` is done or a second has passed.
bool finish(SinkClock::State& s, pa_operation* o)
{
    // PulseAudio returns a null operation when the request could not be issued.
    if (!o)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (pa_operation_get_state(o) == PA_OPERATION_RUNNING
           && std::chrono::steady_clock::now() < deadline)
        pa_threaded_mainloop_wait(s.mainloop);
    const bool done = pa_operation_get_state(o) == PA_OPERATION_DONE;
    pa_operation_unref(o);
    return done;
}

// Fills whatever room the server offers with the next frame numbers, scaled to [0, 1). With Wrap
// at 1048576, frame 1048575 becomes 1048575/1048576 and the following one 0; dividing by a power
// of two keeps each value exact. The count itself does not wrap.
void onWrite(pa_stream* stream, std::size_t bytes, void* userdata) noexcept
{
    auto& s = *static_cast<SinkClock::State*>(userdata);
    void* data = nullptr;
    // The call may change bytes to the size of the buffer it grants, so the frame count is taken
    // afterwards.
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data)
        return;
    auto* out = static_cast<float*>(data);
    const std::size_t frames = bytes / sizeof(float);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>((s.written + static_cast<std::int64_t>(i)) % SinkClock::Wrap)
                 / static_cast<float>(SinkClock::Wrap);
    s.written += static_cast<std::int64_t>(frames);
    pa_stream_write(stream, data, frames * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

} // namespace

SinkClock::SinkClock(const std::string& server, int sampleRate) : state_(std::make_unique<State>())
{
    auto& s = *state_;
    s.sampleRate = sampleRate;
    s.mainloop = pa_threaded_mainloop_new();
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.mainloop), "sink clock");
    pa_context_set_state_callback(
        s.context, [](pa_context*, void* u) noexcept { signalState(u); }, &s);
    if (pa_context_connect(s.context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw std::runtime_error("sink clock: cannot connect to " + server);
    // Taking the lock before the thread starts keeps state changes from slipping in ahead of the
    // loop below.
    pa_threaded_mainloop_lock(s.mainloop);
    pa_threaded_mainloop_start(s.mainloop);
    const auto fail = [&](const std::string& why) {
        const std::string text =
            "sink clock: " + why + ": " + pa_strerror(pa_context_errno(s.context));
        // The message is built while the lock still guards the context; unlocking must precede the
        // throw, because unwinding destroys State, which stops the thread.
        pa_threaded_mainloop_unlock(s.mainloop);
        throw std::runtime_error(text);
    };
    while (pa_context_get_state(s.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)))
            fail("cannot connect to " + server);
        pa_threaded_mainloop_wait(s.mainloop);
    }
    // Float, so that the clock's frame numbers pass through exactly, and at
    // the stream's rate, so that nothing resamples them.
    const std::string arguments = std::string("sink_name=") + SinkName
                                  + " format=float32le rate=" + std::to_string(sampleRate)
                                  + " channels=3 channel_map=front-left,front-right,aux0";
    pa_operation* load = pa_context_load_module(
        s.context, "module-null-sink", arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* u) noexcept {
            auto& state = *static_cast<State*>(u);
            state.module = index;
            signalState(u);
        },
        &s);
    // A completed operation may still report a failed load, which arrives as an invalid index.
    if (!finish(s, load) || s.module == PA_INVALID_INDEX)
        fail("cannot load a null sink");
    // The player's streams go to the default sink.
    if (!finish(s, pa_context_set_default_sink(
                       s.context, SinkName,
                       [](pa_context*, int, void* u) noexcept { signalState(u); }, &s)))
        fail("cannot make the clocked sink the default");
    pa_threaded_mainloop_unlock(s.mainloop);
}

SinkClock::~SinkClock() = default;

void SinkClock::start()
{
    auto& s = *state_;
    pa_threaded_mainloop_lock(s.mainloop);
    const auto fail = [&](const std::string& why) {
        const std::string text =
            "sink clock: " + why + ": " + pa_strerror(pa_context_errno(s.context));
        pa_threaded_mainloop_unlock(s.mainloop);
        throw std::runtime_error(text);
    };
    pa_sample_spec sample{};
    sample.format = PA_SAMPLE_FLOAT32NE;
    sample.rate = static_cast<std::uint32_t>(s.sampleRate);
    // One channel, named aux0: the server copies it to the sink's aux0 and
    // to nothing else.
    sample.channels = 1;
    pa_channel_map map{};
    map.channels = 1;
    map.map[0] = PA_CHANNEL_POSITION_AUX0;
    s.stream = pa_stream_new(s.context, "sink clock", &sample, &map);
    pa_stream_set_state_callback(
        s.stream, [](pa_stream*, void* u) noexcept { signalState(u); }, &s);
    pa_stream_set_write_callback(s.stream, onWrite, &s);
    // A deep queue that never runs dry; a sink runs at the smallest latency
    // its streams ask for, so this one leaves the sink's latency to the
    // stream under test.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A quarter of a second: at 48000 Hz, 12000 mono frames or 48000 bytes.
    attr.tlength = static_cast<std::uint32_t>(s.sampleRate / 4) * sizeof(float);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(s.stream, SinkName, &attr, flags, nullptr, nullptr) < 0)
        fail("cannot play the clock");
    while (pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream)))
            fail("cannot play the clock");
        pa_threaded_mainloop_wait(s.mainloop);
    }
    pa_threaded_mainloop_unlock(s.mainloop);
}

std::optional<std::int64_t> SinkClock::playingNow()
{
    auto& s = *state_;
    if (!s.stream)
        return std::nullopt;
    pa_threaded_mainloop_lock(s.mainloop);
    std::optional<std::int64_t> frame;
    pa_usec_t usec = 0;
    // The stream's time is in microseconds from its start: 500000 at 48000 Hz gives frame 24000.
    // This number is not reduced modulo Wrap, unlike those from recorded samples.
    if (finish(s, pa_stream_update_timing_info(
                      s.stream, [](pa_stream*, int, void* u) noexcept { signalState(u); }, &s))
        && pa_stream_get_time(s.stream, &usec) == 0)
        frame =
            static_cast<std::int64_t>(std::llround(static_cast<double>(usec) * s.sampleRate / 1e6));
    pa_threaded_mainloop_unlock(s.mainloop);
    return frame;
}

std::int64_t SinkClock::frameOf(float clockSample)
{
    // Undoes the scaling in onWrite(): 0.5 gives frame 524288.
    return std::llround(static_cast<double>(clockSample) * static_cast<double>(Wrap));
}

double SinkClock::millisecondsBetween(std::int64_t from, std::int64_t to) const
{
    // Adding Wrap makes a negative remainder positive: from 1048570 to 10 gives 16 frames. The
    // upper half then counts as going backwards, so the reverse gives -16. Distances of half a
    // Wrap or more, about 10.9 s at 48000 Hz, are therefore ambiguous.
    std::int64_t frames = ((to - from) % Wrap + Wrap) % Wrap;
    if (frames >= Wrap / 2)
        frames -= Wrap;
    return static_cast<double>(frames) * 1000.0 / state_->sampleRate;
}
