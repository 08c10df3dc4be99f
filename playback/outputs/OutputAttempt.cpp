#include "OutputAttempt.h"

#include "OutputLink.h"
#include "PlayerTexts.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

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

} // namespace

const char* noOutputReason(bool serverHung, const DriverFactory& factory) noexcept
{
    if (shortOfDescriptors())
        return texts::NoDescriptors;
    return serverHung ? texts::DeviceNotAnswering : factory.noDeviceText();
}

OutputAttempt::OutputAttempt(std::shared_ptr<DriverFactory> from, std::shared_ptr<OutputLink> to)
    : factory(std::move(from)), link(std::move(to))
{}

void OutputAttempt::run() noexcept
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

bool OutputAttempt::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(mutex);
    return finished.wait_until(lock, deadline, [this] { return done; });
}

bool OutputAttempt::isDone()
{
    const std::lock_guard lock(mutex);
    return done;
}
