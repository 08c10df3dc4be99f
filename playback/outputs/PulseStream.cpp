#include "PulseStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <numbers>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

using std::chrono::microseconds;

namespace {

constexpr std::size_t FrameBytes = 2 * sizeof(float);
// How often the mainloop checks whether the buffer may settle back.
constexpr pa_usec_t SettleCheckUsec = 250 * PA_USEC_PER_MSEC;

BufferPolicy::Time nowOnRtClock()
{
    return BufferPolicy::Time(static_cast<std::int64_t>(pa_rtclock_now()));
}

} // namespace

// Everything libpulse's callbacks touch. Fields other than the atomics are
// used only with the mainloop lock held, or on the mainloop thread.
struct PulseStream::State {
    PulseStreamConfig config;
    Render render;

    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* deadline = nullptr;
    pa_time_event* settleTimer = nullptr;
    // restart() hands its action over here and wakes the mainloop through
    // the eventfd, so the caller never takes the mainloop lock (which a
    // render in progress holds).
    int wakeFd = -1;
    pa_io_event* wakeEvent = nullptr;
    std::mutex pendingMutex;
    std::function<void()> pending;
    bool hasPending = false;

    bool timedOut = false;
    bool ready = false; // open has finished; a failure now is a loss
    bool renderFailedOnce = false;
    bool priorityAsked = false;
    // pipewire-pulse grants its own quantum whatever is asked, and every
    // change of the buffer's attributes reconfigures its stream, which is
    // itself heard as a gap: there the target stays where it starts.
    bool serverKnown = false;
    bool onPipeWire = false;
    // The buffer's limits on this server: config.buffer, deepened on
    // PulseAudio.
    BufferPolicy::Limits limits;
    BufferPolicy policy;
    microseconds target{};
    // A restart's action, waiting for the server's read position.
    std::function<void()> restartAction;
    bool timingAsked = false;

    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> interleaved;
    // What was written last, by frame (a ring of interleaved frames), so a
    // restart can fade out the queued audio it replaces.
    std::vector<float> history;
    std::uint64_t historyEnd = 0; // frames written since open

    std::atomic<bool> failed{false};
    std::atomic<bool> suspended{false};
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::int64_t> targetUsec{0};
    std::atomic<std::int64_t> grantedTargetUsec{0};
    std::atomic<std::int64_t> grantedRequestUsec{0};
    std::atomic<std::uint64_t> replacedCount{0};
    std::atomic<std::uint64_t> flushedCount{0};

    State(const PulseStreamConfig& c, Render r)
        : config(c), render(std::move(r)), limits(c.buffer),
          policy(c.buffer, nowOnRtClock(), learnedStart(c))
    {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void say(const char* what, const char* detail = nullptr) noexcept;
    const char* contextError() const noexcept;
    pa_buffer_attr attributes() const;
    void setTarget(microseconds wanted) noexcept;
    void readGranted() noexcept;
    std::size_t renderInto(std::size_t frames) noexcept;
    void remember(std::size_t frames) noexcept;
    void fill(std::size_t bytes) noexcept;
    void replaceQueued() noexcept;
    void deepenOnPulseAudio();

    static microseconds learnedStart(const PulseStreamConfig& c)
    {
        return c.learnedTarget ? microseconds(c.learnedTarget->load()) : microseconds::zero();
    }
};

namespace {

PulseStream::State& stateOf(void* userdata) noexcept
{
    return *static_cast<PulseStream::State*>(userdata);
}

void onContextState(pa_context* context, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        if (!s.failed.exchange(true) && s.ready)
            s.say("sound server connection lost: ", pa_strerror(pa_context_errno(context)));
    }
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

void onSuspended(pa_stream* stream, void* userdata) noexcept
{
    stateOf(userdata).suspended.store(pa_stream_is_suspended(stream) > 0);
}

void onStreamState(pa_stream* stream, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        if (!s.failed.exchange(true) && s.ready)
            s.say("sound stream ended: ",
                  pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
    }
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

void onWrite(pa_stream*, std::size_t bytes, void* userdata) noexcept
{
    stateOf(userdata).fill(bytes);
}

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    if (info && info->server_name && std::strstr(info->server_name, "PipeWire")) {
        s.onPipeWire = true;
        s.policy.freeze();
    }
    s.serverKnown = true;
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

void onUnderflow(pa_stream*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.underflows.fetch_add(1, std::memory_order_relaxed);
    if (s.policy.underflow(nowOnRtClock()))
        s.setTarget(s.policy.target());
}

void onSettleTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                   void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    if (s.policy.tick(nowOnRtClock()))
        s.setTarget(s.policy.target());
    pa_context_rttime_restart(s.context, event, pa_rtclock_now() + SettleCheckUsec);
}

void onBufferAttr(pa_stream*, void* userdata) noexcept
{
    stateOf(userdata).readGranted();
}

void onAttrSet(pa_stream*, int, void* userdata) noexcept
{
    stateOf(userdata).readGranted();
}

void onTimingForRestart(pa_stream*, int, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.timingAsked = false;
    s.replaceQueued();
}

void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    std::function<void()> action;
    {
        // Never waits: a caller holding the lock is handing an action over,
        // and wakes the mainloop again once it lets go.
        const std::unique_lock lock(s.pendingMutex, std::try_to_lock);
        if (!lock.owns_lock() || !s.hasPending)
            return;
        s.hasPending = false;
        action.swap(s.pending);
    }
    // An action still waiting for the read position is superseded: it runs
    // now, so nothing it owes (a note held for the replacement) is lost.
    if (s.restartAction) {
        try {
            s.restartAction();
        } catch (...) {
            s.say("a restart action threw");
        }
    }
    s.restartAction = std::move(action);
    if (!s.restartAction)
        s.restartAction = [] {};
    if (!s.stream || pa_stream_get_state(s.stream) != PA_STREAM_READY) {
        s.replaceQueued();
        return;
    }
    if (s.timingAsked)
        return;
    // Where the server reads now: the replacement starts just ahead of it.
    if (pa_operation* op = pa_stream_update_timing_info(s.stream, onTimingForRestart, &s)) {
        s.timingAsked = true;
        pa_operation_unref(op);
    } else {
        s.replaceQueued();
    }
}

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.timedOut = true;
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

std::uint32_t bytesFor(microseconds duration, int sampleRate, int blockFrames)
{
    const auto frames = duration.count() * sampleRate / 1'000'000;
    const auto blocks = std::max<std::int64_t>(1, (frames + blockFrames - 1) / blockFrames);
    return static_cast<std::uint32_t>(blocks * blockFrames) * FrameBytes;
}

} // namespace

// Most lines come from the stream's own thread: they are joined on the
// stack (a longer one is cut), so saying something never allocates there.
void PulseStream::State::say(const char* what, const char* detail) noexcept
{
    if (!config.diagnostics)
        return;
    std::array<char, 256> line{};
    const int n = std::snprintf(line.data(), line.size(), "%s%s", what, detail ? detail : "");
    if (n < 0)
        return;
    try {
        config.diagnostics(
            std::string_view(line.data(), std::min(static_cast<std::size_t>(n), line.size() - 1)));
    } catch (...) {
        // Nothing may unwind into libpulse.
    }
}

const char* PulseStream::State::contextError() const noexcept
{
    return context ? pa_strerror(pa_context_errno(context)) : "no context";
}

pa_buffer_attr PulseStream::State::attributes() const
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesFor(target, config.sampleRate, config.blockFrames);
    // Topped up a quarter of the smallest target at a time: a request for
    // every 64-frame block woke both sides some 690 times a second.
    // With adjusted latency PulseAudio keeps (tlength - 2 minreq) / 2 of the
    // target in its sink, and a press cannot replace that: the replacement
    // lands after what the sink has rendered. So as the target grows, the
    // request grows with it and the sink keeps what it kept at the smallest
    // target: a press waits as little at any target. pipewire-pulse sizes
    // its graph's quantum from the request, so there it stays.
    microseconds request = config.buffer.minimum / 4;
    if (!onPipeWire)
        request = std::max(request, target / 2 - config.buffer.minimum / 4);
    attr.minreq = config.requestFrames > 0
                      ? static_cast<std::uint32_t>(config.requestFrames) * FrameBytes
                      : bytesFor(request, config.sampleRate, config.blockFrames);
    // Start (and restart after an underflow) on the largest queue the
    // server allows (PulseAudio caps prebuf at tlength - minreq): with a
    // smaller prebuf the sink starts on a short queue while it settles its
    // latency, and runs dry in the first second.
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

void PulseStream::State::deepenOnPulseAudio()
{
    if (onPipeWire || !policy.adaptive() || config.pulseAudioFloor <= limits.minimum)
        return;
    limits.minimum = std::min(config.pulseAudioFloor, limits.maximum);
    limits.initial = std::clamp(limits.initial, limits.minimum, limits.maximum);
    policy = BufferPolicy(limits, nowOnRtClock(), policy.target());
    target = policy.target();
    targetUsec.store(target.count(), std::memory_order_relaxed);
}

void PulseStream::State::setTarget(microseconds wanted) noexcept
{
    if (wanted == target)
        return;
    target = wanted;
    targetUsec.store(wanted.count(), std::memory_order_relaxed);
    if (config.learnedTarget)
        config.learnedTarget->store(wanted.count());
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "buffer target %lld us, %llu underflows",
                  static_cast<long long>(wanted.count()),
                  static_cast<unsigned long long>(underflows.load()));
    say(text.data());
    const pa_buffer_attr attr = attributes();
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, onAttrSet, this))
        pa_operation_unref(op);
}

void PulseStream::State::readGranted() noexcept
{
    const pa_buffer_attr* granted = stream ? pa_stream_get_buffer_attr(stream) : nullptr;
    const pa_sample_spec* spec = stream ? pa_stream_get_sample_spec(stream) : nullptr;
    if (!granted || !spec)
        return;
    const auto tlength = static_cast<std::int64_t>(pa_bytes_to_usec(granted->tlength, spec));
    const auto minreq = static_cast<std::int64_t>(pa_bytes_to_usec(granted->minreq, spec));
    const bool targetChanged = grantedTargetUsec.exchange(tlength) != tlength;
    const bool requestChanged = grantedRequestUsec.exchange(minreq) != minreq;
    const bool changed = targetChanged || requestChanged;
    if (!changed)
        return;
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(),
                  "granted: target %lld us (%u B), requests of %lld us, prebuf %u B",
                  static_cast<long long>(tlength), granted->tlength, static_cast<long long>(minreq),
                  granted->prebuf);
    say(text.data());
}

// Renders `frames` (a multiple of the block, at most the buffer's capacity)
// into `interleaved`; returns them.
std::size_t PulseStream::State::renderInto(std::size_t frames) noexcept
{
    const auto block = static_cast<std::size_t>(config.blockFrames);
    for (std::size_t done = 0; done < frames; done += block) {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        try {
            render(config.blockFrames, left.data(), right.data());
        } catch (...) {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            if (!renderFailedOnce) {
                renderFailedOnce = true;
                say("the renderer threw; its blocks are silent");
            }
        }
        float* out = interleaved.data() + 2 * done;
        for (std::size_t i = 0; i < block; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
    }
    return frames;
}

// Appends the first `frames` of `interleaved` to the history.
void PulseStream::State::remember(std::size_t frames) noexcept
{
    const std::size_t capacity = history.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = static_cast<std::size_t>((historyEnd + i) % capacity);
        history[2 * at] = interleaved[2 * i];
        history[2 * at + 1] = interleaved[2 * i + 1];
    }
    historyEnd += frames;
}

void PulseStream::State::fill(std::size_t bytes) noexcept
{
    // Everything asked for is written, in pieces of the buffer allocated at
    // open if need be: a server that grants more than we asked for (as
    // pipewire-pulse does) counts on the whole request and, short of it,
    // stalls after the next underflow.
    if (!priorityAsked) {
        priorityAsked = true;
        if (config.realtimePriority > 0) {
            sched_param param{};
            param.sched_priority = config.realtimePriority;
            if (const int error =
                    pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param))
                say("no real-time priority for the sound stream: ", std::strerror(error));
        }
    }
    const auto block = static_cast<std::size_t>(config.blockFrames);
    std::size_t wanted = std::max<std::size_t>(1, (bytes / FrameBytes + block - 1) / block) * block;
    const std::size_t capacity = interleaved.size() / 2 / block * block;
    while (wanted > 0) {
        const std::size_t frames = renderInto(std::min(wanted, capacity));
        if (pa_stream_write(stream, interleaved.data(), frames * FrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE)
            < 0) {
            say("sound stream write failed: ", contextError());
            return;
        }
        remember(frames);
        wanted -= frames;
    }
}

// Runs the waiting restart action and writes fresh audio over the queue,
// from keepFrames past the server's read position. The old audio there is
// known exactly (the history holds it by frame), so it fades out beneath the
// new one whatever the server's position: a late write only shortens the
// fade. With no read position, the queue is flushed instead.
void PulseStream::State::replaceQueued() noexcept
{
    std::function<void()> action = std::move(restartAction);
    restartAction = nullptr;
    const bool streaming = stream && pa_stream_get_state(stream) == PA_STREAM_READY;
    const auto block = static_cast<std::size_t>(config.blockFrames);
    const std::size_t capacity = interleaved.size() / 2 / block * block;
    std::size_t back = 0; // queued frames to write over
    bool known = false;
    if (streaming) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
        if (timing && spec && !timing->write_index_corrupt && !timing->read_index_corrupt) {
            known = true;
            std::int64_t queued = timing->write_index - timing->read_index;
            if (timing->playing) {
                const pa_usec_t age = pa_timeval_age(&timing->timestamp);
                queued -= static_cast<std::int64_t>(pa_usec_to_bytes(age, spec));
            }
            const std::int64_t frames = queued / static_cast<std::int64_t>(FrameBytes);
            const std::int64_t over = frames - config.keepFrames;
            const auto most =
                static_cast<std::int64_t>(std::min<std::uint64_t>(historyEnd, capacity - block));
            back = static_cast<std::size_t>(std::clamp<std::int64_t>(over, 0, most));
        }
    }
    try {
        if (action)
            action();
    } catch (...) {
        say("a restart action threw");
    }
    if (!streaming)
        return;
    if (!known || config.replace == PulseStreamConfig::Replace::Flush) {
        if (pa_operation* op = pa_stream_flush(stream, nullptr, nullptr))
            pa_operation_unref(op);
        flushedCount.fetch_add(1, std::memory_order_relaxed);
        fill(bytesFor(target, config.sampleRate, config.blockFrames));
        return;
    }
    replacedCount.fetch_add(1, std::memory_order_relaxed);
    if (back == 0)
        return; // the queue is nearly dry: the next request brings the new audio
    const std::size_t frames = renderInto((back + block - 1) / block * block);
    const std::size_t fade =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(0, config.fadeFrames)), back);
    const std::size_t ring = history.size() / 2;
    const std::uint64_t from = historyEnd - back;
    for (std::size_t i = 0; i < fade; ++i) {
        const double gain =
            0.5
            * (1.0
               + std::cos(std::numbers::pi * static_cast<double>(i) / static_cast<double>(fade)));
        const std::size_t at = static_cast<std::size_t>((from + i) % ring);
        interleaved[2 * i] += static_cast<float>(gain * history[2 * at]);
        interleaved[2 * i + 1] += static_cast<float>(gain * history[2 * at + 1]);
    }
    const bool onRead = config.replace == PulseStreamConfig::Replace::OnRead;
    constexpr auto frameBytes = static_cast<std::int64_t>(FrameBytes);
    const std::int64_t offset = onRead ? std::int64_t{config.keepFrames} * frameBytes
                                       : -static_cast<std::int64_t>(back) * frameBytes;
    if (pa_stream_write(stream, interleaved.data(), frames * FrameBytes, nullptr, offset,
                        onRead ? PA_SEEK_RELATIVE_ON_READ : PA_SEEK_RELATIVE)
        < 0) {
        say("sound stream write failed: ", contextError());
        return;
    }
    historyEnd = from;
    remember(frames);
}

PulseStream::State::~State()
{
    if (!mainloop)
        return;
    // Nothing here waits for the server: disconnecting only queues a
    // command and closes the socket, so a hung server cannot hold us.
    pa_threaded_mainloop_lock(mainloop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
    if (deadline)
        api->time_free(deadline);
    if (settleTimer)
        api->time_free(settleTimer);
    if (wakeEvent)
        api->io_free(wakeEvent);
    if (stream) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream, nullptr, nullptr);
        pa_stream_set_buffer_attr_callback(stream, nullptr, nullptr);
        if (pa_stream_get_state(stream) == PA_STREAM_READY
            || pa_stream_get_state(stream) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(mainloop);
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

std::unique_ptr<PulseStream> PulseStream::open(const PulseStreamConfig& config, Render render,
                                               std::string& why)
{
    why.clear();
    if (config.blockFrames <= 0 || config.sampleRate <= 0 || !render
        || config.buffer.minimum > config.buffer.maximum
        || config.buffer.minimum <= microseconds::zero()) {
        why = "invalid stream settings";
        return nullptr;
    }
    auto s = std::make_unique<State>(config, std::move(render));
    const auto block = static_cast<std::size_t>(config.blockFrames);
    s->left.assign(block, 0.0f);
    s->right.assign(block, 0.0f);
    // Room for a whole maximum target plus rounding, allocated once: the
    // write callback never allocates.
    // pipewire-pulse may grant (and queue) more than the maximum asked.
    const std::size_t capacityFrames =
        2 * bytesFor(config.buffer.maximum, config.sampleRate, config.blockFrames) / FrameBytes
        + 4 * block;
    s->interleaved.assign(2 * capacityFrames, 0.0f);
    s->history.assign(2 * capacityFrames, 0.0f);
    s->target = s->policy.target();
    s->targetUsec = s->target.count();

    s->mainloop = pa_threaded_mainloop_new();
    if (!s->mainloop) {
        why = "cannot create the sound mainloop";
        return nullptr;
    }
    pa_threaded_mainloop_set_name(s->mainloop, "pulse-stream");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, config.applicationName.c_str());
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "music");
    s->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(s->mainloop),
                                              config.applicationName.c_str(), props);
    pa_proplist_free(props);
    if (!s->context) {
        why = "cannot create a sound server context";
        return nullptr;
    }
    pa_context_set_state_callback(s->context, onContextState, s.get());
    const std::string where = config.server.empty() ? "the default sound server" : config.server;
    if (pa_context_connect(s->context, config.server.empty() ? nullptr : config.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr)
        < 0) {
        why = "cannot connect to " + where + ": " + s->contextError();
        return nullptr;
    }

    pa_threaded_mainloop_lock(s->mainloop);
    if (pa_threaded_mainloop_start(s->mainloop) < 0) {
        pa_threaded_mainloop_unlock(s->mainloop);
        why = "cannot start the sound mainloop";
        return nullptr;
    }
    const auto timeout = std::chrono::duration_cast<microseconds>(config.connectTimeout).count();
    s->deadline = pa_context_rttime_new(
        s->context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout), onDeadline, s.get());

    const auto fail = [&](std::string text) {
        why = std::move(text);
        pa_threaded_mainloop_unlock(s->mainloop);
        return nullptr;
    };

    for (;;) {
        const pa_context_state_t state = pa_context_get_state(s->context);
        if (state == PA_CONTEXT_READY)
            break;
        if (!PA_CONTEXT_IS_GOOD(state))
            return fail("cannot connect to " + where + ": " + s->contextError());
        if (s->timedOut)
            return fail(where + " did not answer within "
                        + std::to_string(config.connectTimeout.count()) + " ms");
        pa_threaded_mainloop_wait(s->mainloop);
    }

    if (pa_operation* op = pa_context_get_server_info(s->context, onServerInfo, s.get())) {
        while (!s->serverKnown && !s->timedOut
               && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(s->mainloop);
        pa_operation_unref(op);
    }
    s->deepenOnPulseAudio();

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(config.sampleRate);
    spec.channels = 2;
    s->stream = pa_stream_new(s->context, "Ondrapel", &spec, nullptr);
    if (!s->stream)
        return fail(std::string("cannot create a sound stream: ") + s->contextError());
    pa_stream_set_state_callback(s->stream, onStreamState, s.get());
    pa_stream_set_suspended_callback(s->stream, onSuspended, s.get());
    pa_stream_set_write_callback(s->stream, onWrite, s.get());
    pa_stream_set_underflow_callback(s->stream, onUnderflow, s.get());
    pa_stream_set_buffer_attr_callback(s->stream, onBufferAttr, s.get());
    const pa_buffer_attr attr = s->attributes();
    // As pacat does: the server sizes its own latency from our tlength
    // rather than holding the target on top of a sink buffer of its choice.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(s->stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
        return fail(std::string("cannot start a sound stream: ") + s->contextError());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s->stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            return fail(std::string("the sound server refused the stream: ") + s->contextError());
        if (s->timedOut)
            return fail(where + " did not start the stream within "
                        + std::to_string(config.connectTimeout.count()) + " ms");
        pa_threaded_mainloop_wait(s->mainloop);
    }

    pa_mainloop_api* api = pa_threaded_mainloop_get_api(s->mainloop);
    api->time_free(s->deadline);
    s->deadline = nullptr;
    s->policy = BufferPolicy(s->limits, nowOnRtClock(), s->target);
    if (s->onPipeWire)
        s->policy.freeze();
    if (s->policy.adaptive())
        s->settleTimer = pa_context_rttime_new(s->context, pa_rtclock_now() + SettleCheckUsec,
                                               onSettleTimer, s.get());
    {
        const std::string text = std::string("stream ready on ")
                                 + (s->onPipeWire ? "pipewire-pulse" : "PulseAudio")
                                 + ", asked target " + std::to_string(s->target.count()) + " us"
                                 + (s->policy.adaptive() ? ", adaptive" : ", fixed");
        s->say(text.c_str());
    }
    s->readGranted();
    s->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakeFd >= 0)
        s->wakeEvent = api->io_new(api, s->wakeFd, PA_IO_EVENT_INPUT, onWake, s.get());
    s->suspended.store(pa_stream_is_suspended(s->stream) > 0);
    s->ready = true;
    pa_threaded_mainloop_unlock(s->mainloop);
    return std::unique_ptr<PulseStream>(new PulseStream(std::move(s)));
}

PulseStream::PulseStream(std::unique_ptr<State> state) : state_(std::move(state))
{}

PulseStream::~PulseStream() = default;

void PulseStream::restart(std::function<void()> action)
{
    {
        const std::lock_guard lock(state_->pendingMutex);
        state_->pending = std::move(action);
        state_->hasPending = true;
    }
    const std::uint64_t one = 1;
    if (state_->wakeFd < 0 || ::write(state_->wakeFd, &one, sizeof one) < 0)
        state_->say("cannot wake the sound stream for a restart");
}

bool PulseStream::failed() const
{
    return state_->failed.load();
}

bool PulseStream::suspended() const
{
    return state_->suspended.load();
}

std::uint64_t PulseStream::underflows() const
{
    return state_->underflows.load(std::memory_order_relaxed);
}

microseconds PulseStream::currentTarget() const
{
    return microseconds(state_->targetUsec.load(std::memory_order_relaxed));
}

PulseStream::Granted PulseStream::granted() const
{
    return {microseconds(state_->grantedTargetUsec.load()),
            microseconds(state_->grantedRequestUsec.load())};
}

std::uint64_t PulseStream::replaced() const
{
    return state_->replacedCount.load(std::memory_order_relaxed);
}

std::uint64_t PulseStream::flushed() const
{
    return state_->flushedCount.load(std::memory_order_relaxed);
}
