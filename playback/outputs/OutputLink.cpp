#include "OutputLink.h"

#include "DeviceClock.h"

#include <cmath>
#include <thread>

namespace {

// A block whose every sample is below this (-100 dBFS) counts as silent.
constexpr float AudibleLevel = 1e-5f;

} // namespace

OutputLink::OutputLink(RenderTarget* source, std::shared_ptr<const DeviceClock> clock)
    : source_(source), clock_(std::move(clock))
{}

void OutputLink::render(int frames, float* left, float* right) noexcept
{
    rendering_.fetch_add(1, std::memory_order_seq_cst);
    RenderTarget* const from = source_.load(std::memory_order_seq_cst);
    if (from) {
        from->render(frames, left, right);
        const std::int64_t now = clock_->nowNanos();
        lastRenderNanos_.store(now, std::memory_order_relaxed);
        for (int i = 0; i < frames; ++i) {
            if (std::fabs(left[i]) > AudibleLevel || std::fabs(right[i]) > AudibleLevel) {
                lastSoundNanos_.store(now, std::memory_order_relaxed);
                break;
            }
        }
    }
    rendering_.fetch_sub(1, std::memory_order_release);
}

std::uint64_t OutputLink::pendingStart() const noexcept
{
    rendering_.fetch_add(1, std::memory_order_seq_cst);
    RenderTarget* const from = source_.load(std::memory_order_seq_cst);
    const std::uint64_t generation = from ? from->pendingStart() : 0;
    rendering_.fetch_sub(1, std::memory_order_release);
    return generation;
}

void OutputLink::startNow(std::uint64_t generation) noexcept
{
    rendering_.fetch_add(1, std::memory_order_seq_cst);
    if (RenderTarget* const from = source_.load(std::memory_order_seq_cst))
        from->startNow(generation);
    rendering_.fetch_sub(1, std::memory_order_release);
}

void OutputLink::startReplacing(std::uint64_t generation) noexcept
{
    rendering_.fetch_add(1, std::memory_order_seq_cst);
    if (RenderTarget* const from = source_.load(std::memory_order_seq_cst))
        from->startReplacing(generation);
    rendering_.fetch_sub(1, std::memory_order_release);
}

// Both sides use sequentially consistent order, so a block that is not waited
// for here has seen the source gone.
void OutputLink::retire()
{
    source_.store(nullptr, std::memory_order_seq_cst);
    while (rendering_.load(std::memory_order_seq_cst) != 0)
        std::this_thread::yield();
}
