/*
 * Plays rendered float stereo through a PulseAudio server, using libpulse's threaded mainloop.
 * open connects under one deadline and returns a stream only once the server has it ready; from
 * then on the mainloop thread does the work, as each request for audio reaches State::fill, which
 * calls the renderer block by block and writes the result. Underflows raise the buffer target and
 * long quiet lowers it again, within the configured limits. restart may be called from another
 * thread and only leaves an action behind for the mainloop thread. The getters read atomics, so
 * they never wait for a render.
 */
#include "PulseStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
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
// One stall of the machine shows as a burst of underflows while the stream
// restarts; the buffer grows once for the burst, not once for each.
constexpr pa_usec_t GrowHoldoffUsec = 200 * PA_USEC_PER_MSEC;

} // namespace

// Everything libpulse's callbacks touch. Fields other than the atomics are
// used only with the mainloop lock held, or on the mainloop thread.
struct PulseStream::State {
    PulseStreamConfig config;
    Render render;

    // Owned, and null until open has made them. The destructor skips what is null, so open may
    // give up after any step.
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
    // Tells a restart with an empty action, which still flushes and refills, from no restart at
    // all.
    bool hasPending = false;

    bool timedOut = false;
    bool ready = false; // open has finished; a failure now is a loss
    bool renderFailedOnce = false;
    bool priorityAsked = false;
    // pipewire-pulse grants its own quantum whatever is asked, and every
    // change of the buffer's attributes reconfigures its stream, which is
    // itself heard as a gap: there the target stays where it starts.
    bool serverKnown = false;
    bool adaptive = true;
    pa_usec_t lastUnderflow = 0;
    pa_usec_t lastChange = 0;
    pa_usec_t lastGrowth = 0;
    microseconds target{};

    std::vector<float> left;
    std::vector<float> right;
    std::vector<float> interleaved;

    std::atomic<bool> failed{false};
    std::atomic<bool> suspended{false};
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::int64_t> targetUsec{0};

    State(const PulseStreamConfig& c, Render r) : config(c), render(std::move(r)) {}
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void say(const char* what, const char* detail = nullptr) noexcept;
    std::string contextError() const;
    pa_buffer_attr attributes() const;
    void setTarget(microseconds wanted) noexcept;
    void fill(std::size_t bytes) noexcept;
};

namespace {

// The callbacks get the State as userdata. It outlives them because its destructor stops the
// mainloop thread before a field goes away.
PulseStream::State& stateOf(void* userdata) noexcept
{
    return *static_cast<PulseStream::State*>(userdata);
}

void onContextState(pa_context* context, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        // exchange lets only the first failure speak, whether context or stream. Before ready is
        // set, open reports the failure through its why instead.
        if (!s.failed.exchange(true) && s.ready)
            s.say("sound server connection lost: ", pa_strerror(pa_context_errno(context)));
    }
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

void onSuspended(pa_stream* stream, void* userdata) noexcept
{
    // The call returns a negative value on error, which counts as not suspended.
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
    if (info && info->server_name && std::strstr(info->server_name, "PipeWire"))
        s.adaptive = false;
    s.serverKnown = true;
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

void onUnderflow(pa_stream*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.underflows.fetch_add(1, std::memory_order_relaxed);
    const pa_usec_t now = pa_rtclock_now();
    s.lastUnderflow = now;
    if (!s.adaptive)
        return;
    if (s.lastGrowth != 0 && now - s.lastGrowth < GrowHoldoffUsec)
        return;
    // Growth at most doubles the target. With a growStep of 20 ms, 10 ms goes to 20, then 40, then
    // 60, as long as maximumTarget allows.
    const microseconds grow = std::min(s.target, s.config.growStep);
    if (s.target < s.config.maximumTarget)
        s.lastGrowth = now;
    s.setTarget(std::min(s.config.maximumTarget, s.target + grow));
}

void onSettleTimer(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                   void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    const pa_usec_t now = pa_rtclock_now();
    const auto quiet = static_cast<pa_usec_t>(
        std::chrono::duration_cast<microseconds>(s.config.settleAfter).count());
    // Both must be old enough: the last underflow and the last change of the target. setTarget
    // renews lastChange, so a long calm brings the target down one settleStep per settleAfter, not
    // one per check.
    if (s.target > s.config.minimumTarget && now - s.lastUnderflow >= quiet
        && now - s.lastChange >= quiet)
        s.setTarget(std::max(s.config.minimumTarget, s.target - s.config.settleStep));
    pa_context_rttime_restart(s.context, event, now + SettleCheckUsec);
}

void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    std::uint64_t count = 0;
    // The first read returns the counter and zeroes it; the next fails because the descriptor is
    // non-blocking, and that ends the loop. Left unread, the descriptor would stay readable and
    // call this again and again.
    while (::read(fd, &count, sizeof count) > 0) {
    }
    std::function<void()> action;
    {
        // Only the latest action is here: three restarts before this wake-up leave the third. It
        // is swapped out so that it runs without pendingMutex, and a restart called meanwhile does
        // not wait for it.
        const std::lock_guard lock(s.pendingMutex);
        if (!s.hasPending)
            return;
        s.hasPending = false;
        action.swap(s.pending);
    }
    // The action has been taken by now, so on a stream that is not ready it is dropped, not kept
    // for later.
    if (!s.stream || pa_stream_get_state(s.stream) != PA_STREAM_READY)
        return;
    // Drop what is queued, let the action change what the renderer plays,
    // and queue a full target of fresh audio in the same breath, so the
    // server sees the flush and the new audio together.
    if (pa_operation* op = pa_stream_flush(s.stream, nullptr, nullptr))
        pa_operation_unref(op);
    try {
        if (action)
            action();
    } catch (...) {
        s.say("a restart action threw");
    }
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s.stream);
    s.fill(granted ? granted->tlength : s.attributes().tlength);
}

void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.timedOut = true;
    pa_threaded_mainloop_signal(s.mainloop, 0);
}

std::uint32_t bytesFor(microseconds duration, int sampleRate, int blockFrames)
{
    // Whole blocks, rounded up, at least one. 10 ms at 44100 Hz in blocks of 64 is 441 frames, so
    // 7 blocks, 448 frames and 3584 bytes.
    const auto frames = duration.count() * sampleRate / 1'000'000;
    const auto blocks = std::max<std::int64_t>(1, (frames + blockFrames - 1) / blockFrames);
    return static_cast<std::uint32_t>(blocks * blockFrames) * FrameBytes;
}

} // namespace

// Called on the mainloop thread, but also on the threads that call open and restart, so the
// diagnostics function must cope with each.
void PulseStream::State::say(const char* what, const char* detail) noexcept
{
    try {
        if (config.diagnostics)
            config.diagnostics(std::string(what) + (detail ? detail : ""));
    } catch (...) {
        // Nothing may unwind into libpulse.
    }
}

std::string PulseStream::State::contextError() const
{
    return context ? pa_strerror(pa_context_errno(context)) : "no context";
}

pa_buffer_attr PulseStream::State::attributes() const
{
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bytesFor(target, config.sampleRate, config.blockFrames);
    // Asked for in single render blocks, so the queue is topped up as soon
    // as one block has drained; the server may round this up.
    attr.minreq = static_cast<std::uint32_t>(config.blockFrames) * FrameBytes;
    // Start (and restart after an underflow) as soon as one block is in:
    // every request is answered in full at once anyway.
    attr.prebuf = attr.minreq;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

void PulseStream::State::setTarget(microseconds wanted) noexcept
{
    // Without this, an underflow at the maximum would reconfigure the stream for nothing and put
    // off settling by renewing lastChange.
    if (wanted == target)
        return;
    target = wanted;
    targetUsec.store(wanted.count(), std::memory_order_relaxed);
    lastChange = pa_rtclock_now();
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY)
        return;
    try {
        const std::string text = "buffer target " + std::to_string(wanted.count()) + " us, "
                                 + std::to_string(underflows.load()) + " underflows";
        say(text.c_str());
    } catch (...) {
        // Nothing may unwind into libpulse.
    }
    const pa_buffer_attr attr = attributes();
    // Dropping the reference does not cancel the request. Its result is not awaited, as this runs
    // on the thread that would have to deliver it.
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseStream::State::fill(std::size_t bytes) noexcept
{
    // Everything asked for is written, in pieces of the buffer allocated at
    // open if need be: a server that grants more than we asked for (as
    // pipewire-pulse does) counts on the whole request and, short of it,
    // stalls after the next underflow.
    if (!priorityAsked) {
        // Asked here because fill runs on the mainloop thread, which is the one that needs the
        // priority. Set before the attempt, so a refusal is reported once and playback goes on at
        // normal priority.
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
    // Rounds up to whole blocks, since the renderer is only called for whole ones. With blocks of
    // 64, a request of 1000 bytes is 125 frames and becomes 128; a request of 0 still gives one
    // block.
    std::size_t wanted = std::max<std::size_t>(1, (bytes / FrameBytes + block - 1) / block) * block;
    const std::size_t capacity = interleaved.size() / 2 / block * block;
    while (wanted > 0) {
        const std::size_t frames = std::min(wanted, capacity);
        for (std::size_t done = 0; done < frames; done += block) {
            // The renderer is handed silence each time, so it may add to the buffers or leave them
            // untouched.
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
            try {
                render(config.blockFrames, left.data(), right.data());
            } catch (...) {
                // A block may have been half written before the throw.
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
        // With no free callback libpulse copies the data, so the buffer can be reused for the next
        // piece.
        if (pa_stream_write(stream, interleaved.data(), frames * FrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE)
            < 0) {
            say("sound stream write failed: ", contextError().c_str());
            return;
        }
        wanted -= frames;
    }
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
        if (pa_stream_get_state(stream) == PA_STREAM_READY
            || pa_stream_get_state(stream) == PA_STREAM_CREATING)
            pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (context) {
        // Cleared before the disconnect, which ends the context in TERMINATED: onContextState
        // would report that as a lost connection.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(mainloop);
    // Has to come after the unlock, since it waits for the thread, which may need the lock to
    // finish. No callback runs once it returns.
    pa_threaded_mainloop_stop(mainloop);
    pa_threaded_mainloop_free(mainloop);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

std::unique_ptr<PulseStream> PulseStream::open(const PulseStreamConfig& config, Render render,
                                               std::string& why)
{
    why.clear();
    // Checked here because the code below relies on it: bytesFor divides by blockFrames, and
    // std::clamp needs its limits in order.
    if (config.blockFrames <= 0 || config.sampleRate <= 0 || !render
        || config.minimumTarget > config.maximumTarget) {
        why = "invalid stream settings";
        return nullptr;
    }
    auto s = std::make_unique<State>(config, std::move(render));
    const auto block = static_cast<std::size_t>(config.blockFrames);
    s->left.assign(block, 0.0f);
    s->right.assign(block, 0.0f);
    // Room for a whole maximum target plus rounding, allocated once: the
    // write callback never allocates.
    const std::size_t capacityFrames =
        bytesFor(config.maximumTarget, config.sampleRate, config.blockFrames) / FrameBytes
        + 4 * block;
    // For a 50 ms maximum at 48000 Hz in blocks of 64: 2400 frames round up to 2432, and 4 blocks
    // more make 2688 frames or 5376 floats. fill cuts a larger request into pieces of this size.
    s->interleaved.assign(2 * capacityFrames, 0.0f);
    s->target = std::clamp(config.initialTarget, config.minimumTarget, config.maximumTarget);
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

    // Taken before the thread starts, so no callback runs until a wait below lets the lock go.
    pa_threaded_mainloop_lock(s->mainloop);
    if (pa_threaded_mainloop_start(s->mainloop) < 0) {
        pa_threaded_mainloop_unlock(s->mainloop);
        why = "cannot start the sound mainloop";
        return nullptr;
    }
    const auto timeout = std::chrono::duration_cast<microseconds>(config.connectTimeout).count();
    // One deadline for the connection, the server query and the stream together, not one for each.
    s->deadline = pa_context_rttime_new(
        s->context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout), onDeadline, s.get());

    // Unlocks before the caller's return destroys s, whose destructor must stop the thread without
    // the lock held.
    const auto fail = [&](std::string text) {
        why = std::move(text);
        pa_threaded_mainloop_unlock(s->mainloop);
        return nullptr;
    };

    for (;;) {
        // Each wait gives up the lock and may be woken by a signal for something else, so the
        // state is read again. READY is tested first and wins over a deadline that passed
        // meanwhile.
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

    // Has to precede the query, since onServerInfo only ever clears the flag.
    s->adaptive = config.minimumTarget < config.maximumTarget;
    if (pa_operation* op = pa_context_get_server_info(s->context, onServerInfo, s.get())) {
        while (!s->serverKnown && !s->timedOut
               && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(s->mainloop);
        pa_operation_unref(op);
    }

    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32NE;
    spec.rate = static_cast<std::uint32_t>(config.sampleRate);
    spec.channels = 2;
    s->stream = pa_stream_new(s->context, "Ondrapel", &spec, nullptr);
    if (!s->stream)
        return fail("cannot create a sound stream: " + s->contextError());
    // In place before the connection, because the server may ask for audio at once: render can run
    // on the mainloop thread before open has returned.
    pa_stream_set_state_callback(s->stream, onStreamState, s.get());
    pa_stream_set_suspended_callback(s->stream, onSuspended, s.get());
    pa_stream_set_write_callback(s->stream, onWrite, s.get());
    pa_stream_set_underflow_callback(s->stream, onUnderflow, s.get());
    const pa_buffer_attr attr = s->attributes();
    if (pa_stream_connect_playback(s->stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr)
        < 0)
        return fail("cannot start a sound stream: " + s->contextError());
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(s->stream);
        if (state == PA_STREAM_READY)
            break;
        if (!PA_STREAM_IS_GOOD(state))
            return fail("the sound server refused the stream: " + s->contextError());
        if (s->timedOut)
            return fail(where + " did not start the stream within "
                        + std::to_string(config.connectTimeout.count()) + " ms");
        pa_threaded_mainloop_wait(s->mainloop);
    }

    pa_mainloop_api* api = pa_threaded_mainloop_get_api(s->mainloop);
    api->time_free(s->deadline);
    s->deadline = nullptr;
    // The first quiet period counts from here, not from 0, or the first check could already lower
    // the target.
    s->lastUnderflow = s->lastChange = pa_rtclock_now();
    if (s->adaptive)
        s->settleTimer = pa_context_rttime_new(s->context, pa_rtclock_now() + SettleCheckUsec,
                                               onSettleTimer, s.get());
    if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s->stream)) {
        const std::string text = "stream ready: tlength " + std::to_string(granted->tlength)
                                 + " B, minreq " + std::to_string(granted->minreq) + " B";
        s->say(text.c_str());
    }
    s->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s->wakeFd >= 0)
        s->wakeEvent = api->io_new(api, s->wakeFd, PA_IO_EVENT_INPUT, onWake, s.get());
    // The callback tells of changes only, so the state at the start is read here.
    s->suspended.store(pa_stream_is_suspended(s->stream) > 0);
    // Set with the lock still held: a failure seen after the unlock goes to the diagnostics and
    // failed(), one before it to why.
    s->ready = true;
    pa_threaded_mainloop_unlock(s->mainloop);
    return std::unique_ptr<PulseStream>(new PulseStream(std::move(s)));
}

PulseStream::PulseStream(std::unique_ptr<State> state) : state_(std::move(state))
{}

// State's destructor does the stopping. It waits for the mainloop thread, so a PulseStream must
// not be destroyed from the renderer or a restart action, which run on that thread.
PulseStream::~PulseStream() = default;

void PulseStream::restart(std::function<void()> action)
{
    {
        // Stored before the write below, so that onWake finds the action when it wakes.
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
    // Nothing sets this back to false: a failed stream stays failed, and a new one has to be
    // opened to play again.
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
