#include "SystemDrivers.h"

#include <array>
#include <string_view>

std::unique_ptr<AudioDriver> openPulseDriver(const DriverSettings& settings,
                                             std::shared_ptr<RenderTarget> target, std::string&)
{
    return openFluidDriver("pulseaudio", settings, std::move(target));
}

std::unique_ptr<AudioDriver> SystemDriverFactory::open(std::shared_ptr<RenderTarget> target,
                                                       std::vector<std::string>& notes)
{
    for (const char* name : std::array{"pulseaudio", "alsa", "jack"}) {
        std::string why;
        std::unique_ptr<AudioDriver> driver = std::string_view(name) == "pulseaudio"
            ? openPulseDriver(settings_, target, why)
            : openFluidDriver(name, settings_, target);
        if (driver)
            return driver;
        notes.push_back(std::string("audio driver ") + name + " could not be opened"
                        + (why.empty() ? "" : " (" + why + ")"));
    }
    return nullptr;
}
