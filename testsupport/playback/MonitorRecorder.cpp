#include "MonitorRecorder.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

struct MonitorRecorder::State {
    int sampleRate = 0;
    int channels = 2;
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;

    mutable std::mutex mutex;
    std::vector<float> samples;
    std::vector<float> clock; // with a third channel only
    // Each delivery: the count of samples after it, and when it came (s).
    struct Chunk {
        std::size_t end;
        double arrival;
    };
    std::vector<Chunk> chunks;
    Clock::time_point origin = Clock::now();

    ~State()
    {
        if (!mainloop)
            return;
        pa_threaded_mainloop_lock(mainloop);
        if (stream) {
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_unlock(mainloop);
        pa_threaded_mainloop_stop(mainloop);
        pa_threaded_mainloop_free(mainloop);
    }
};

namespace {

void signalState(void* userdata) noexcept
{
    pa_threaded_mainloop_signal(static_cast<MonitorRecorder::State*>(userdata)->mainloop, 0);
}

void onRead(pa_stream* stream, std::size_t, void* userdata) noexcept
{
    auto& s = *static_cast<MonitorRecorder::State*>(userdata);
    const auto arrival = MonitorRecorder::Clock::now();
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
        if (bytes == 0)
            break;
        try {
            const std::lock_guard lock(s.mutex);
            // Left channel only: servers differ in how they mix down to mono.
            const auto channels = static_cast<std::size_t>(s.channels);
            const std::size_t frames = bytes / (channels * sizeof(float));
            const auto* frame = static_cast<const float*>(data);
            for (std::size_t i = 0; i < frames; ++i) {
                s.samples.push_back(frame ? frame[channels * i] : 0.0f);
                if (channels > 2)
                    s.clock.push_back(frame ? frame[channels * i + 2] : NAN);
            }
            s.chunks.push_back(
                {s.samples.size(), std::chrono::duration<double>(arrival - s.origin).count()});
        } catch (...) {
            // Out of memory: drop the chunk rather than unwind into libpulse.
        }
        pa_stream_drop(stream);
    }
}

} // namespace

MonitorRecorder::MonitorRecorder(const std::string& server, int sampleRate,
                                 const std::string& source, bool withClock)
    : state_(std::make_unique<State>())
{
    auto& s = *state_;
    s.sampleRate = sampleRate;
    s.channels = withClock ? 3 : 2;
    s.mainloop = pa_threaded_mainloop_new();
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.mainloop), "monitor recorder");
    pa_context_set_state_callback(
        s.context, [](pa_context*, void* u) noexcept { signalState(u); }, &s);
    if (pa_context_connect(s.context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        throw std::runtime_error("monitor: cannot connect to " + server);
    pa_threaded_mainloop_lock(s.mainloop);
    pa_threaded_mainloop_start(s.mainloop);
    const auto fail = [&](const std::string& why) {
        const std::string text =
            "monitor: " + why + ": " + pa_strerror(pa_context_errno(s.context));
        pa_threaded_mainloop_unlock(s.mainloop);
        throw std::runtime_error(text);
    };
    while (pa_context_get_state(s.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(s.context)))
            fail("cannot connect to " + server);
        pa_threaded_mainloop_wait(s.mainloop);
    }
    pa_sample_spec sample{};
    sample.format = PA_SAMPLE_FLOAT32NE;
    sample.rate = static_cast<std::uint32_t>(sampleRate);
    sample.channels = static_cast<std::uint8_t>(s.channels);
    // The clock's channel is asked for by name, so that the server copies it
    // as it is instead of mixing it into the others.
    pa_channel_map clockMap{};
    clockMap.channels = 3;
    clockMap.map[0] = PA_CHANNEL_POSITION_FRONT_LEFT;
    clockMap.map[1] = PA_CHANNEL_POSITION_FRONT_RIGHT;
    clockMap.map[2] = PA_CHANNEL_POSITION_AUX0;
    s.stream = pa_stream_new(s.context, "monitor", &sample, withClock ? &clockMap : nullptr);
    pa_stream_set_state_callback(
        s.stream, [](pa_stream*, void* u) noexcept { signalState(u); }, &s);
    pa_stream_set_read_callback(s.stream, onRead, &s);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // Large pieces: a sink runs at the smallest latency any of its streams
    // asks for, and the recorder must not make it run faster than the
    // stream under test would alone. Timing needs no small pieces, as the
    // last sample of each delivery dates the others.
    attr.fragsize = static_cast<std::uint32_t>(sampleRate / 20 * s.channels) * sizeof(float);
    if (pa_stream_connect_record(s.stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        fail("cannot record " + source);
    while (pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s.stream)))
            fail("cannot record " + source);
        pa_threaded_mainloop_wait(s.mainloop);
    }
    pa_threaded_mainloop_unlock(s.mainloop);
}

MonitorRecorder::~MonitorRecorder() = default;

std::vector<float> MonitorRecorder::samples() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->samples;
}

std::size_t MonitorRecorder::size() const
{
    const std::lock_guard lock(state_->mutex);
    return state_->samples.size();
}

MonitorRecorder::Clock::time_point MonitorRecorder::timeOf(std::size_t index) const
{
    const std::lock_guard lock(state_->mutex);
    // Sample `index` was played no later than any delivery that held it, less
    // the samples played after it; deliveries within the next second keep
    // the estimate local (a server may deliver a backlog at once).
    const auto& chunks = state_->chunks;
    const double rate = state_->sampleRate;
    auto it = std::lower_bound(chunks.begin(), chunks.end(), index + 1,
                               [](const State::Chunk& c, std::size_t i) { return c.end < i; });
    double seconds = std::numeric_limits<double>::infinity();
    const std::size_t window = static_cast<std::size_t>(state_->sampleRate);
    for (; it != chunks.end() && it->end - index <= window; ++it)
        seconds = std::min(seconds, it->arrival - static_cast<double>(it->end - index) / rate);
    if (!std::isfinite(seconds))
        return Clock::time_point::max();
    return state_->origin
           + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

float MonitorRecorder::clockAt(std::size_t index) const
{
    const std::lock_guard lock(state_->mutex);
    return index < state_->clock.size() ? state_->clock[index] : NAN;
}

std::size_t MonitorRecorder::firstAbove(float level, std::size_t from) const
{
    const std::lock_guard lock(state_->mutex);
    const auto& v = state_->samples;
    for (std::size_t i = from; i < v.size(); ++i)
        if (std::fabs(v[i]) > level)
            return i;
    return v.size();
}

int monitor::dropouts(const std::vector<float>& samples, std::size_t from, std::size_t to,
                      std::size_t minimumFrames)
{
    int count = 0;
    std::size_t run = 0;
    to = std::min(to, samples.size());
    for (std::size_t i = from; i < to; ++i) {
        if (samples[i] == 0.0f) {
            if (++run == minimumFrames)
                ++count;
        } else {
            run = 0;
        }
    }
    return count;
}
