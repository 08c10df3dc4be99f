#include "DeviceOutput.h"

#include "PlayerTexts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

template <typename Duration>
std::int64_t nanos(Duration d)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

Clock::time_point atNanos(std::int64_t n)
{
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(n)));
}

// A block whose every sample is below this (-100 dBFS) counts as silent.
constexpr float AudibleLevel = 1e-5f;

// A sound output needs a handful of file descriptors (its socket, pipes,
// shared memory); short of them every output fails in a way of its own, and
// a server may even seem not to answer. True when fewer than that are free.
bool shortOfDescriptors() noexcept
{
    constexpr std::size_t Needed = 8;
    std::array<int, Needed> taken{};
    std::size_t got = 0;
    bool short_ = false;
    for (; got < Needed; ++got) {
        taken[got] = got == 0 ? ::open("/dev/null", O_RDONLY | O_CLOEXEC)
                              : ::fcntl(taken[0], F_DUPFD_CLOEXEC, 0);
        if (taken[got] < 0) {
            short_ = errno == EMFILE || errno == ENFILE;
            break;
        }
    }
    for (std::size_t i = 0; i < got; ++i)
        ::close(taken[i]);
    return short_;
}

// Why no output opened: the process's own limits first, as they are what the
// user can mend.
const char* noOutputReason(bool serverHung, const DriverFactory& factory) noexcept
{
    if (shortOfDescriptors())
        return texts::NoDescriptors;
    return serverHung ? texts::DeviceNotAnswering : factory.noDeviceText();
}

std::thread startPlainThread(std::function<void()> run)
{
    return std::thread(std::move(run));
}

class SteadyDeviceClock final : public DeviceClock {
public:
    std::int64_t nowNanos() const noexcept override { return steadyNanos(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   std::int64_t nanos) const override
    {
        wake.wait_until(lock, atNanos(nanos));
    }
};

} // namespace

const char* DriverFactory::noDeviceText() const noexcept
{
    return texts::NoDevice;
}

std::shared_ptr<const DeviceClock> steadyDeviceClock()
{
    static const auto clock = std::make_shared<const SteadyDeviceClock>();
    return clock;
}

// What an output's audio thread renders from: the source until retired, then
// silence. Its output co-owns it, so it lives as long as anything may call it.
// The audio thread never waits here: it announces each block before it looks
// at the source, and retiring waits (off the audio thread) only for a block
// that saw the source before it was taken away.
struct DeviceOutput::Link final : RenderTarget {
    Link(RenderTarget* from, std::shared_ptr<const DeviceClock> time)
        : source(from), clock(std::move(time))
    {}

    void render(int frames, float* left, float* right) noexcept override
    {
        rendering.fetch_add(1, std::memory_order_seq_cst);
        RenderTarget* const from = source.load(std::memory_order_seq_cst);
        if (from) {
            from->render(frames, left, right);
            const std::int64_t now = clock->nowNanos();
            lastRenderNanos.store(now, std::memory_order_relaxed);
            for (int i = 0; i < frames; ++i) {
                if (std::fabs(left[i]) > AudibleLevel || std::fabs(right[i]) > AudibleLevel) {
                    lastSoundNanos.store(now, std::memory_order_relaxed);
                    break;
                }
            }
        }
        rendering.fetch_sub(1, std::memory_order_release);
    }

    // Waits for a block being rendered; none is rendered from the source
    // after. Both sides use sequentially consistent order, so a block that
    // is not waited for here has seen the source gone.
    void retire()
    {
        source.store(nullptr, std::memory_order_seq_cst);
        while (rendering.load(std::memory_order_seq_cst) != 0)
            std::this_thread::yield();
    }

    std::atomic<RenderTarget*> source;
    const std::shared_ptr<const DeviceClock> clock;
    std::atomic<int> rendering{0}; // blocks under way
    std::atomic<std::int64_t> lastRenderNanos{0};
    std::atomic<std::int64_t> lastSoundNanos{0};
};

// Opening an output, on a thread of its own. The thread touches nothing of
// the DeviceOutput. Once abandoned, an output that opens late is closed by
// this same thread before it says it is done, so whoever joins it after
// `done` never waits on a hung server.
struct DeviceOutput::Attempt {
    Attempt(std::shared_ptr<DriverFactory> from, std::shared_ptr<Link> to)
        : factory(std::move(from)), link(std::move(to))
    {}

    void run() noexcept
    {
        std::vector<std::string> said;
        std::unique_ptr<AudioDriver> opened;
        bool hung = false;
        try {
            opened = factory->open(link, said);
        } catch (const ServerNotAnswering& error) {
            hung = true;
            try {
                said.push_back(error.what());
            } catch (...) {
            }
        } catch (const std::exception& error) {
            try {
                said.push_back(std::string("opening the audio driver failed: ") + error.what());
            } catch (...) {
            }
        } catch (...) {
        }
        bool late = false;
        {
            const std::lock_guard lock(mutex);
            late = abandoned;
            if (!late) {
                driver = std::move(opened);
                notes = std::move(said);
                notAnswering = hung;
                done = true;
            }
        }
        if (late) {
            opened.reset(); // may wait on the server; nobody waits on us
            const std::lock_guard lock(mutex);
            done = true;
        }
        finished.notify_all();
    }

    bool waitUntil(Clock::time_point deadline)
    {
        std::unique_lock lock(mutex);
        return finished.wait_until(lock, deadline, [this] { return done; });
    }

    bool isDone()
    {
        const std::lock_guard lock(mutex);
        return done;
    }

    const std::shared_ptr<DriverFactory> factory;
    const std::shared_ptr<Link> link;
    const Clock::time_point started = Clock::now();
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;                   // mutex
    bool abandoned = false;              // mutex
    std::unique_ptr<AudioDriver> driver; // mutex
    std::vector<std::string> notes;      // mutex
    bool notAnswering = false;           // mutex: a server is there but hangs
};

DeviceOutput::DeviceOutput(std::shared_ptr<DriverFactory> factory, RenderTarget& source,
                           DeviceLimits limits, Diagnose diagnostics, ThreadStarter startThread,
                           std::shared_ptr<const DeviceClock> clock)
    : factory_(std::move(factory)), source_(source), limits_(limits),
      diagnose_(std::move(diagnostics)),
      startThread_(startThread ? std::move(startThread) : ThreadStarter(&startPlainThread)),
      clock_(clock ? std::move(clock) : steadyDeviceClock())
{
    if (limits_.idleRelease.count() > 0) {
        try {
            watcher_ = startThread_([this] { watch(); });
        } catch (const std::exception& error) {
            // The output then stays open once opened, as it always did.
            diagnose(std::string("no thread to close the idle audio output: ") + error.what());
        }
    }
}

DeviceOutput::~DeviceOutput()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable())
        watcher_.join();

    const std::lock_guard lock(mutex_);
    // One still opening is abandoned, and closes itself if it ever opens.
    if (pending_.first)
        awaitAttemptLocked(Clock::now(), AfterWaiting::Abandon);
    retireLocked();
    const auto deadline = Clock::now() + limits_.closeWait;
    awaitClosingLocked(deadline);
    settleAbandonedLocked(deadline, true);
    for (auto& driver : stranded_) {
        // No thread could ever be started to close it, and closing it here
        // could hang: it stays open, rendering silence into its retired link.
        diagnose("audio driver " + driver->name() + " could not be closed; left open");
        (void)driver.release();
    }
}

void DeviceOutput::diagnose(const std::string& text) const noexcept
{
    try {
        if (diagnose_)
            diagnose_(text);
    } catch (...) {
    }
}

// An output that can no longer play is retired, so the caller opens anew.
void DeviceOutput::retireIfLostLocked()
{
    if (!driver_)
        return;
    if (const std::string trouble = troubleLocked(); !trouble.empty()) {
        diagnose("audio driver " + driver_->name() + " lost (" + trouble + "); opening it again");
        retireLocked();
    }
}

void DeviceOutput::onLateFailure(std::function<void(const std::string&)> report)
{
    const std::lock_guard lock(mutex_);
    lateReport_ = std::move(report);
}

void DeviceOutput::prepare()
{
    const std::lock_guard lock(mutex_);
    lastUseNanos_ = clock_->nowNanos();
    // A press is beginning: it tells its own outcome.
    pressWaiting_ = false;
    lateFailure_.clear();
    settleLocked();
    retireIfLostLocked();
    // An abandoned attempt still stuck means the server still does not
    // answer; a new one would only pile up behind it.
    if (!driver_ && !pending_.first && abandoned_.empty())
        startAttemptLocked();
    wake_.notify_all();
}

std::string DeviceOutput::ensure()
{
    const std::lock_guard lock(mutex_);
    lastUseNanos_ = clock_->nowNanos();
    pressWaiting_ = false;
    lateFailure_.clear();
    settleLocked();
    retireIfLostLocked();
    if (driver_) {
        // The output may have just been taken over from an attempt that a
        // prepare() started, while the idle watcher slept with none open.
        wake_.notify_all();
        // A suspended sink would swallow the note: the press says so.
        return driver_->suspended() ? texts::DeviceSuspended : std::string();
    }
    const std::string failure = openLocked();
    lastUseNanos_ = clock_->nowNanos();
    pressWaiting_ = failure.empty() && !driver_;
    // Opened, or still opening: the watcher takes an output over as it opens.
    wake_.notify_all();
    if (failure.empty() && driver_ && driver_->suspended())
        return texts::DeviceSuspended;
    return failure;
}

bool DeviceOutput::waitForOutput(std::chrono::milliseconds wait)
{
    const std::lock_guard lock(mutex_);
    lastUseNanos_ = clock_->nowNanos();
    settleLocked();
    if (!driver_ && (pending_.first || startAttemptLocked()))
        awaitAttemptLocked(Clock::now() + wait, AfterWaiting::Keep);
    lastUseNanos_ = clock_->nowNanos();
    wake_.notify_all();
    return driver_ != nullptr;
}

void DeviceOutput::startFresh(std::function<void()> release)
{
    {
        const std::lock_guard lock(mutex_);
        if (driver_) {
            driver_->startFresh(std::move(release));
            return;
        }
    }
    release();
}

bool DeviceOutput::hasOutput() const
{
    const std::lock_guard lock(mutex_);
    return driver_ != nullptr;
}

std::string DeviceOutput::outputName() const
{
    const std::lock_guard lock(mutex_);
    return driver_ ? driver_->name() : std::string();
}

double DeviceOutput::bufferSeconds() const
{
    const std::lock_guard lock(mutex_);
    return driver_ ? driver_->bufferSeconds() : 0.0;
}

// Releases the output once nothing has sounded and nothing was asked of it
// for idleRelease. Sleeps without a timer while no output is open.
void DeviceOutput::watch() noexcept
{
    try {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            settleLocked();
            followPendingLocked();
            if (!lateFailure_.empty()) {
                const std::string failure = std::exchange(lateFailure_, {});
                const auto report = lateReport_;
                lock.unlock();
                try {
                    if (report)
                        report(failure);
                } catch (...) {
                }
                lock.lock();
                continue;
            }
            if (!driver_) {
                // While an attempt is under way, look again for its output;
                // soon when a press waits to hear how it ends.
                if (pending_.first)
                    wake_.wait_for(lock, std::chrono::milliseconds(pressWaiting_ ? 20 : 100));
                else
                    wake_.wait(lock);
                continue;
            }
            const std::int64_t idleSince =
                std::max({link_->lastSoundNanos.load(std::memory_order_relaxed), lastUseNanos_,
                          openedNanos_});
            const std::int64_t releaseAt = idleSince + nanos(limits_.idleRelease);
            if (clock_->nowNanos() < releaseAt) {
                clock_->waitUntil(wake_, lock, releaseAt);
                continue;
            }
            // Idle means it has gone on asking for audio and got silence all
            // that time. A stream that stopped asking is still starting (a
            // sink may take a while to wake up for it) or hung, which the
            // next press finds out.
            // A suspended sink asks for nothing either, yet it is idle.
            if (link_->lastRenderNanos.load(std::memory_order_relaxed) < releaseAt
                && !driver_->suspended()) {
                clock_->waitUntil(
                    wake_, lock,
                    clock_->nowNanos()
                        + nanos(std::min(limits_.idleRelease, std::chrono::milliseconds(100))));
                continue;
            }
            diagnose("audio driver " + driver_->name() + " idle; closed until the next press");
            retireLocked();
        }
    } catch (const std::exception& error) {
        diagnose(std::string("the idle audio output is no longer released: ") + error.what());
    } catch (...) {
        diagnose("the idle audio output is no longer released");
    }
}

// Joins what has finished, without waiting: closed outputs, and abandoned
// attempts that are done. Tries again to close outputs stranded without a
// thread.
void DeviceOutput::settleLocked()
{
    for (auto& entry : closing_)
        if (entry.closed->load())
            entry.thread.join();
    std::erase_if(closing_, [](const Closing& entry) { return !entry.thread.joinable(); });
    if (!stranded_.empty()) {
        auto retry = std::move(stranded_);
        stranded_.clear();
        for (auto& driver : retry)
            closeOffThreadLocked(std::move(driver));
    }
    for (auto& [attempt, thread] : abandoned_)
        if (attempt->isDone())
            thread.join();
    std::erase_if(abandoned_, [](const auto& entry) { return !entry.second.joinable(); });
    // An output opened ahead of a press that never came (a button pressed
    // down and let go elsewhere) is taken over here, so that it is released
    // when idle like any other.
    if (!driver_ && pending_.first && pending_.first->isDone()) {
        const std::string failure = awaitAttemptLocked(Clock::now(), AfterWaiting::Keep);
        if (!failure.empty() && std::exchange(pressWaiting_, false))
            lateFailure_ = failure;
    }
}

// The attempt a press went on without is given up once it is older than the
// open wait, as the next press would, so that the press is told now.
void DeviceOutput::followPendingLocked()
{
    if (driver_ || !pending_.first || !pressWaiting_)
        return;
    const auto now = Clock::now();
    if (now < pending_.first->started + limits_.openWait)
        return;
    pressWaiting_ = false;
    lateFailure_ = awaitAttemptLocked(now, AfterWaiting::Abandon);
}

// Joins the abandoned attempts that finish by `deadline`. Those still
// opening are kept, or with `leaveBehind` left to finish on their own. True
// when none is left.
bool DeviceOutput::settleAbandonedLocked(Clock::time_point deadline, bool leaveBehind)
{
    for (auto& [attempt, thread] : abandoned_) {
        if (attempt->waitUntil(deadline))
            thread.join();
        else if (leaveBehind) {
            diagnose("audio driver still opening; left behind");
            thread.detach();
        }
    }
    std::erase_if(abandoned_, [](const auto& entry) { return !entry.second.joinable(); });
    return abandoned_.empty();
}

// Joins the outputs that close by `deadline`; leaves the others to close on
// their own.
void DeviceOutput::awaitClosingLocked(Clock::time_point deadline)
{
    for (auto& entry : closing_) {
        while (!entry.closed->load() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (entry.closed->load())
            entry.thread.join();
        else {
            diagnose("audio driver " + entry.name + " did not close; left behind");
            entry.thread.detach();
        }
    }
    closing_.clear();
}

bool DeviceOutput::startAttemptLocked()
{
    try {
        auto attempt =
            std::make_shared<Attempt>(factory_, std::make_shared<Link>(&source_, clock_));
        std::thread thread = startThread_([attempt] { attempt->run(); });
        pending_ = {std::move(attempt), std::move(thread)};
        return true;
    } catch (const std::exception& error) {
        diagnose(std::string("no thread to open the audio driver: ") + error.what());
        return false;
    }
}

// Waits at most pressWait. An attempt still opening then is left to go on
// while it is within its openWait and nothing has failed before it: the
// press goes on without a device, and its note sounds once the output opens.
// One older than that is given up.
std::string DeviceOutput::openLocked()
{
    const auto pressDeadline = Clock::now() + limits_.pressWait;
    if (!pending_.first) {
        // An abandoned attempt still stuck means the server still does not
        // answer; a new one would only pile up behind it.
        if (!settleAbandonedLocked(pressDeadline, false))
            return texts::DeviceNotAnswering;
        if (!startAttemptLocked())
            return lastFailure_ = factory_->noDeviceText();
    }
    const auto giveUpAt = pending_.first->started + limits_.openWait;
    if (giveUpAt <= pressDeadline || limits_.openWait <= limits_.pressWait)
        return awaitAttemptLocked(giveUpAt, AfterWaiting::Abandon);
    const std::string failure = awaitAttemptLocked(pressDeadline, AfterWaiting::Keep);
    if (driver_ || !pending_.first)
        return failure;
    return lastFailure_;
}

// Waits for the attempt under way until `deadline` and takes the output it
// opened. One still opening by then is kept for a later wait, or abandoned:
// its link is retired first, so an output opening after that never renders
// from the source.
std::string DeviceOutput::awaitAttemptLocked(Clock::time_point deadline, AfterWaiting after)
{
    Attempt& attempt = *pending_.first;
    if (!attempt.waitUntil(deadline)) {
        if (after == AfterWaiting::Keep)
            return texts::DeviceNotAnswering; // not known to have failed yet
        abandoned_.reserve(abandoned_.size() + 1);
        bool giveUp = false;
        {
            const std::lock_guard lock(attempt.mutex);
            giveUp = !attempt.done;
            attempt.abandoned = giveUp;
        }
        if (giveUp) {
            attempt.link->retire();
            diagnose("audio driver not open in time (its server does not answer); "
                     "left to finish on its own");
            abandoned_.push_back(std::exchange(pending_, {}));
            return lastFailure_ = noOutputReason(true, *factory_);
        }
    }
    // Done was the thread's last word: joining cannot wait on a server.
    pending_.second.join();
    const std::shared_ptr<Attempt> finished = std::exchange(pending_, {}).first;
    for (const std::string& said : finished->notes)
        diagnose(said);
    if (!finished->driver)
        return lastFailure_ = noOutputReason(finished->notAnswering, *factory_);
    link_ = finished->link;
    driver_ = std::move(finished->driver);
    openedNanos_ = clock_->nowNanos();
    lastFailure_.clear();
    return {};
}

// Why the open output can no longer play, or empty while it can.
std::string DeviceOutput::troubleLocked() const
{
    if (driver_->failed())
        return "its audio thread reported an error";
    if (driver_->suspended())
        return {}; // asks for nothing until resumed, and is not lost
    const std::int64_t now = clock_->nowNanos();
    if (now - openedNanos_ < nanos(limits_.startAllowance))
        return {};
    const std::int64_t last = std::max(link_->lastRenderNanos.load(), openedNanos_);
    if (now - last > nanos(limits_.staleAfter))
        return "it has rendered nothing for " + std::to_string((now - last) / 1000000) + " ms";
    return {};
}

// Stops the open output from rendering from the source at once, and closes
// it off this thread.
void DeviceOutput::retireLocked()
{
    if (!driver_)
        return;
    link_->retire();
    link_.reset();
    closeOffThreadLocked(std::move(driver_));
}

void DeviceOutput::closeOffThreadLocked(std::unique_ptr<AudioDriver> driver)
{
    try {
        closing_.reserve(closing_.size() + 1);
        auto closed = std::make_shared<std::atomic<bool>>(false);
        std::string name = driver->name();
        AudioDriver* closing = driver.get();
        std::thread thread = startThread_([closing, closed] {
            delete closing;
            closed->store(true);
        });
        (void)driver.release(); // the thread owns it now
        closing_.push_back({std::move(closed), std::move(thread), std::move(name)});
    } catch (const std::exception& error) {
        // No thread to close it: it stays open, rendering silence into its
        // retired link (which it keeps alive), and the next settle tries again.
        diagnose(std::string("no thread to close the audio driver yet: ") + error.what());
        try {
            stranded_.push_back(std::move(driver));
        } catch (...) {
            (void)driver.release(); // leaked rather than closed here, which could hang
        }
    }
}
