#include "PulseStreamState.h"

#include "RewritePlan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

// Feeding the server and the press: the blocks rendered as the server asks
// for them, the buffer's target following the policy, and a press's
// replacement of the queue, planned by rewrite::plan from the history and
// the server's timing.

using std::chrono::microseconds;
using namespace pulsestream;

namespace {

PulseStream::State& stateOf(void* userdata) noexcept
{
    return *static_cast<PulseStream::State*>(userdata);
}

// The answer to a press's timing update. A failed one (`success` 0) leaves
// the indices of an older update: they are not taken for where the server
// reads now.
void onTimingForRestart(pa_stream*, int success, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.forgetTimingRequest();
    // A note published since the wake-up (or since the press asked) is
    // placed by this answer.
    s.takeNewPress();
    if (s.pressGeneration == 0) {
        // Asked ahead of a note not yet published: look again a round trip on.
        if (s.roundTripsLeft > 0 && --s.roundTripsLeft > 0)
            s.askTiming();
        return;
    }
    s.roundTripsLeft = 0;
    s.replaceQueued(success != 0);
}

// A cancelled update (the stream or the connection went) never answers:
// the press it held goes on without a position rather than wait forever.
void onTimingRequestState(pa_operation* op, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    if (pa_operation_get_state(op) != PA_OPERATION_CANCELLED)
        return;
    s.forgetTimingRequest();
    s.replaceQueued(false);
}

} // namespace

void PulseStream::State::onWrite(pa_stream*, std::size_t bytes, void* userdata) noexcept
{
    stateOf(userdata).fill(bytes);
}

void PulseStream::State::onUnderflow(pa_stream*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    s.underflows.fetch_add(1, std::memory_order_relaxed);
    if (s.policy->underflow(nowOnRtClock()))
        s.setTarget(s.policy->target());
}

void PulseStream::State::onSettleTimer(pa_mainloop_api*, pa_time_event* event,
                                       const struct timeval*, void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    if (s.policy->tick(nowOnRtClock()))
        s.setTarget(s.policy->target());
    pa_context_rttime_restart(s.context, event, pa_rtclock_now() + SettleCheckUsec);
}

void PulseStream::State::onBufferAttr(pa_stream*, void* userdata) noexcept
{
    stateOf(userdata).readGranted();
}

void PulseStream::State::onAttrSet(pa_stream*, int, void* userdata) noexcept
{
    stateOf(userdata).readGranted();
}

void PulseStream::State::onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
                                void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) > 0) {
    }
    if (s.lookForPress())
        return;
    // Announced before it was published: ask where the server reads now,
    // and look again at the answer; a timer looks on after that.
    if (s.stream && pa_stream_get_state(s.stream) == PA_STREAM_READY && !s.timingAsked) {
        s.roundTripsLeft = LookAheadRoundTrips;
        s.askTiming();
    }
    if (!s.lookTimer)
        return;
    s.looksLeft = LookAgainTimes;
    pa_context_rttime_restart(s.context, s.lookTimer, pa_rtclock_now() + LookAgainUsec);
}

void PulseStream::State::onLookAgain(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                                     void* userdata) noexcept
{
    auto& s = stateOf(userdata);
    const bool found = s.lookForPress();
    if (!found && --s.looksLeft > 0)
        pa_context_rttime_restart(s.context, event, pa_rtclock_now() + LookAgainUsec);
    else
        pa_context_rttime_restart(s.context, event, PA_USEC_INVALID);
}

// A note newer than the last one seen becomes the press to place. One still
// waiting for the server's answer is overtaken: the source starts only its
// newest note, so the answer places this one.
bool PulseStream::State::takeNewPress() noexcept
{
    const std::uint64_t generation = config.starts ? config.starts->pendingStart() : 0;
    if (generation == 0 || generation == seenGeneration)
        return false;
    seenGeneration = generation;
    pressGeneration = generation;
    renderedAtPress = rendered;
    return true;
}

// Takes a new note, if there is one, and asks where the server reads.
bool PulseStream::State::lookForPress() noexcept
{
    if (!takeNewPress())
        return false;
    looksLeft = 0;
    roundTripsLeft = 0;
    if (!stream || pa_stream_get_state(stream) != PA_STREAM_READY) {
        replaceQueued(false);
        return true;
    }
    // A hold too short to wait for any answer: the press goes ahead now.
    if (rewrite::holdRunsOut(0, 0, static_cast<std::uint64_t>(std::max(0, config.holdFrames)))) {
        replaceQueued(false);
        return true;
    }
    if (!timingAsked)
        askTiming();
    return true;
}

// Where the server reads now: the replacement starts just ahead of it.
void PulseStream::State::askTiming() noexcept
{
    timingAsked = pa_stream_update_timing_info(stream, onTimingForRestart, this);
    if (timingAsked) {
        positionsAskedCount.fetch_add(1, std::memory_order_relaxed);
        pa_operation_set_state_callback(timingAsked, onTimingRequestState, this);
    } else
        replaceQueued(false);
}

void PulseStream::State::forgetTimingRequest() noexcept
{
    if (!timingAsked)
        return;
    pa_operation_set_state_callback(timingAsked, nullptr, nullptr);
    pa_operation_unref(timingAsked);
    timingAsked = nullptr;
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
    rendered += frames;
    return frames;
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
    // A note announced before it was published, and not found by the
    // looks since, is found here at the latest.
    lookForPress();
    const auto block = static_cast<std::size_t>(config.blockFrames);
    std::size_t wanted = std::max<std::size_t>(1, (bytes / FrameBytes + block - 1) / block) * block;
    const std::size_t capacity = interleaved.size() / 2 / block * block;
    while (wanted > 0) {
        const std::size_t chunk = std::min(wanted, capacity);
        // A press still waiting for the server's answer goes ahead before
        // the synth's hold on its note runs out: the note then starts where
        // the plan puts it, and nothing written later overwrites its attack.
        if (timingAsked && pressGeneration != 0
            && rewrite::holdRunsOut(rendered - renderedAtPress, chunk,
                                    static_cast<std::uint64_t>(std::max(0, config.holdFrames))))
            pa_operation_cancel(timingAsked); // onTimingRequestState goes on without it
        const std::size_t frames = renderInto(chunk);
        if (pa_stream_write(stream, interleaved.data(), frames * FrameBytes, nullptr, 0,
                            PA_SEEK_RELATIVE)
            < 0) {
            say("sound stream write failed: ", contextError());
            return;
        }
        history.remember(interleaved.data(), frames);
        wanted -= frames;
    }
}

// Lets the waiting press's note go (startNow) and writes fresh audio over the queue as
// rewrite::plan says: from keepFrames past the server's read position when
// `answered` (a timing update just said where it reads), else over the
// queue's last frames only. The old audio there is known exactly (the
// history holds it by frame), so it fades out beneath the new one whatever
// the server's position: a late write only shortens the fade.
void PulseStream::State::replaceQueued(bool answered) noexcept
{
    if (pressGeneration == 0)
        return; // the press already went ahead without the answer
    const bool streaming = stream && pa_stream_get_state(stream) == PA_STREAM_READY;
    const auto block = static_cast<std::size_t>(config.blockFrames);
    const std::size_t capacity = interleaved.size() / 2 / block * block;
    rewrite::Request request;
    request.frameBytes = static_cast<int>(FrameBytes);
    request.blockFrames = config.blockFrames;
    request.keepFrames = config.keepFrames;
    request.fadeFrames = config.fadeFrames;
    request.written = history.written();
    request.recallable = std::min<std::uint64_t>(history.capacity(), capacity - block);
    request.renderedSincePress = rendered - renderedAtPress;
    request.holdFrames = static_cast<std::uint64_t>(std::max(0, config.holdFrames));
    if (streaming && answered) {
        const pa_timing_info* timing = pa_stream_get_timing_info(stream);
        const pa_sample_spec* format = pa_stream_get_sample_spec(stream);
        if (timing && format && !timing->write_index_corrupt && !timing->read_index_corrupt) {
            request.timing.fresh = true;
            request.timing.writeIndex = timing->write_index;
            request.timing.readIndex = timing->read_index;
            request.timing.playing = timing->playing != 0;
            if (request.timing.playing)
                request.timing.framesSinceUpdate = static_cast<std::int64_t>(
                    pa_usec_to_bytes(pa_timeval_age(&timing->timestamp), format) / FrameBytes);
        }
    }
    const rewrite::Plan plan = rewrite::plan(request);
    if (config.starts) {
        // Nothing written over (no room left, or not streaming): the note
        // follows what is queued, so the synth's own fade of the cut goes
        // with it.
        if (streaming && plan.back > 0 && plan.fadeFrames > 0)
            config.starts->startReplacing(pressGeneration);
        else
            config.starts->startNow(pressGeneration);
    }
    pressGeneration = 0;
    if (!streaming)
        return;
    if (plan.how == rewrite::How::AtTail)
        unplacedCount.fetch_add(1, std::memory_order_relaxed);
    else
        replacedCount.fetch_add(1, std::memory_order_relaxed);
    if (plan.back == 0)
        return; // the next request brings the new audio
    const std::size_t frames = renderInto(static_cast<std::size_t>(plan.renderFrames));
    history.fadeUnder(interleaved.data(), plan.back, plan.fadeFrames);
    if (pa_stream_write(stream, interleaved.data(), frames * FrameBytes, nullptr, plan.offsetBytes,
                        PA_SEEK_RELATIVE)
        < 0) {
        say("sound stream write failed: ", contextError());
        return;
    }
    history.rewind(plan.back);
    history.remember(interleaved.data(), frames);
}

PulseStream::PulseStream(std::unique_ptr<State> state) : state_(std::move(state))
{}

PulseStream::~PulseStream() = default;

void PulseStream::noteComing() noexcept
{
    const std::uint64_t one = 1;
    if (state_->wakeFd < 0 || ::write(state_->wakeFd, &one, sizeof one) < 0)
        state_->say("cannot wake the sound stream for a press");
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

std::uint64_t PulseStream::unplaced() const
{
    return state_->unplacedCount.load(std::memory_order_relaxed);
}

std::uint64_t PulseStream::positionsAsked() const
{
    return state_->positionsAskedCount.load(std::memory_order_relaxed);
}
