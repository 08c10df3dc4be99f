#pragma once

#include "DeviceOutput.h"

#include <memory>
#include <string>

// How the system's outputs are asked to run.
struct DriverSettings {
    int sampleRate = 44100;
    int periodFrames = 256;
    int periods = 2;
    // PulseAudio server address; empty: libpulse's default.
    std::string pulseServer;
};

// One of FluidSynth's own audio drivers ("pulseaudio", "alsa", "jack") as an
// AudioDriver, with settings of its own, so a driver still opening on a hung
// server touches nothing the synth or a later driver uses. Returns nullptr
// when it cannot be opened, with `why` filled when we know more than
// FluidSynth's log says.
std::unique_ptr<AudioDriver> openFluidDriver(const std::string& name,
                                             const DriverSettings& settings,
                                             std::shared_ptr<RenderTarget> target,
                                             std::string& why);
