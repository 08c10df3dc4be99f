#pragma once

#include "AudioDriver.h"
#include "PulseStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

// A press for callers with no synth (the stream's tests, the benchmarks):
// the stream's config.starts, whose note is an action run on the stream's
// thread exactly where the synth's note would be let go, before the fresh
// audio is written over the queue. Pressed as the player presses: the note
// is published, then the stream is woken. A later press drops an action
// not yet run. Must outlive the stream it is given to.
class PressAction final : public RenderTarget {
public:
    void render(int, float*, float*) noexcept override {}
    std::uint64_t pendingStart() const noexcept override
    {
        return pending_.load(std::memory_order_acquire);
    }
    void startNow(std::uint64_t generation) noexcept override
    {
        std::function<void()> action;
        {
            const std::lock_guard lock(mutex_);
            if (generation == 0 || pending_.load() != generation)
                return;
            pending_.store(0);
            action.swap(action_);
        }
        try {
            if (action)
                action();
        } catch (...) {
            // The caller's own; the stream plays on.
        }
    }

    void press(PulseStream& stream, std::function<void()> action)
    {
        {
            const std::lock_guard lock(mutex_);
            action_ = std::move(action);
            pending_.store(++last_, std::memory_order_release);
        }
        stream.noteComing();
    }

private:
    std::mutex mutex_;
    std::function<void()> action_; // mutex_
    std::uint64_t last_ = 0;       // mutex_
    std::atomic<std::uint64_t> pending_{0};
};
