#pragma once

#include "DeviceOutput.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// How the system's outputs are asked to run.
struct DriverSettings {
    int sampleRate = 48000;
    int periodFrames = 256;
    int periods = 2;
    // PulseAudio server address; empty: libpulse's default.
    std::string pulseServer;
    // PipeWire socket (an absolute path) for the native stream; empty:
    // libpipewire's default, tried unless a particular PulseAudio server is
    // asked for (pulseServer, or PULSE_SERVER with no PipeWire variable).
    std::string pipewireRemote;
    // The PulseAudio stream's buffer target as last learned (microseconds;
    // 0: none yet), shared by every stream opened with these settings, so a
    // stream reopened after an idle release starts where the last one was.
    std::shared_ptr<std::atomic<std::int64_t>> learnedPulseTarget =
        std::make_shared<std::atomic<std::int64_t>>(0);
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
