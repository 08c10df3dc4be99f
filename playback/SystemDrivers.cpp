#include "SystemDrivers.h"

#include "LogRouter.h"
#include "PulseStream.h"

#include <array>
#include <chrono>
#include <string_view>
#include <utility>

namespace {

// Our own PulseAudio stream as an AudioDriver. FluidSynth's PulseAudio driver
// can only ask for one period of buffering, so it either renders in large
// blocks (late notes) or runs dry on a busy machine; this one renders in
// 64-frame blocks behind a deep adaptive safety buffer, which a starting
// note replaces from its head.
class PulseStreamDriver final : public AudioDriver {
public:
    explicit PulseStreamDriver(std::shared_ptr<RenderTarget> target) : target_(std::move(target)) {}
    // The stream's thread goes before the target it renders from.
    ~PulseStreamDriver() override { stream_.reset(); }
    PulseStreamDriver(const PulseStreamDriver&) = delete;
    PulseStreamDriver& operator=(const PulseStreamDriver&) = delete;

    bool open(const DriverSettings& settings, std::string& why)
    {
        PulseStreamConfig config;
        config.server = settings.pulseServer;
        config.sampleRate = settings.sampleRate;
        config.learnedTarget = settings.learnedPulseTarget;
        config.diagnostics = [](std::string_view line) {
            LogRouter::instance().send("pulse: ", line);
        };
        RenderTarget* source = target_.get();
        stream_ = PulseStream::open(
            config,
            [source](int frames, float* left, float* right) noexcept {
                source->render(frames, left, right);
            },
            why);
        return stream_ != nullptr;
    }

    std::string name() const override { return "pulseaudio"; }
    bool failed() const noexcept override { return stream_->failed(); }
    bool suspended() const noexcept override { return stream_->suspended(); }
    // What the server granted, not what was asked.
    double bufferSeconds() const override
    {
        return std::chrono::duration<double>(stream_->granted().target).count();
    }
    void startFresh(std::function<void()> release) override
    {
        stream_->restart(std::move(release));
    }

private:
    std::shared_ptr<RenderTarget> target_;
    std::unique_ptr<PulseStream> stream_;
};

} // namespace

std::unique_ptr<AudioDriver> openPulseDriver(const DriverSettings& settings,
                                             std::shared_ptr<RenderTarget> target, std::string& why)
{
    auto driver = std::make_unique<PulseStreamDriver>(std::move(target));
    if (!driver->open(settings, why))
        return nullptr;
    return driver;
}

std::unique_ptr<AudioDriver> SystemDriverFactory::open(std::shared_ptr<RenderTarget> target,
                                                       std::vector<std::string>& notes)
{
    for (const char* name : std::array{"pulseaudio", "alsa", "jack"}) {
        std::string why;
        const bool pulse = std::string_view(name) == "pulseaudio";
        const auto began = std::chrono::steady_clock::now();
        std::unique_ptr<AudioDriver> driver = pulse ? openPulseDriver(settings_, target, why)
                                                    : openFluidDriver(name, settings_, target, why);
        if (driver)
            return driver;
        notes.push_back(std::string("audio driver ") + name + " could not be opened"
                        + (why.empty() ? "" : " (" + why + ")"));
        // A server that is there but never answers keeps libpulse waiting to
        // our deadline; one that is not there refuses at once. ALSA's default
        // device usually reaches that same server through its pulse plugin,
        // with no time limit at all, so it is not tried: the next press asks
        // the server again.
        if (pulse && std::chrono::steady_clock::now() - began >= PulseStreamConfig{}.connectTimeout)
            throw ServerNotAnswering(
                "the PulseAudio server does not answer; ALSA and JACK not tried");
    }
    return nullptr;
}
