#pragma once

#include "FluidDriver.h"

// The system's outputs, tried in order: PulseAudio (which pipewire-pulse
// serves as well), ALSA, JACK.
class SystemDriverFactory final : public DriverFactory {
public:
    explicit SystemDriverFactory(DriverSettings settings) : settings_(std::move(settings)) {}
    std::unique_ptr<AudioDriver> open(std::shared_ptr<RenderTarget> target,
                                      std::vector<std::string>& notes) override;

private:
    const DriverSettings settings_;
};

// The PulseAudio output (pipewire-pulse too): the one place that decides what
// drives a PulseAudio server. Returns nullptr when it cannot open, saying why
// in `why` when it knows.
std::unique_ptr<AudioDriver> openPulseDriver(const DriverSettings& settings,
                                             std::shared_ptr<RenderTarget> target,
                                             std::string& why);
