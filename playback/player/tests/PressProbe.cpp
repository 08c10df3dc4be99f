// Presses a few notes on the offline output and says how each went: for
// running the player under a lowered address-space limit (prlimit --as) and
// seeing which limits still play, which give a message and which crash.
// Usage: playback_press_probe [--device] [soundfont|""] [note folder] [note file ...]
// (default: the note files beside it). With --device the notes go to the
// system's sound device (PulseAudio, else ALSA, else JACK) instead of the
// offline output. Prints, per press, the time Open and
// Play took on the calling thread, the time until the press was prepared
// (presets loaded, first block run) and the resident size.
// Exit status: 0 every press sounded, 2 a press raised, 3 a press was silent.
#include "TMediaPlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        const bool device = !args.empty() && args.front() == "--device";
        if (device)
            args.erase(args.begin());
        PlayerOptions options;
        options.output = device ? PlayerOptions::Output::Device : PlayerOptions::Output::Offline;
        if (args.size() > 0)
            options.soundFont = args[0];
        if (args.size() > 1)
            options.noteFolder = args[1];
        std::vector<std::string> names{"10.mid", "17.mid", "22.mid", "10.mid"};
        if (args.size() > 2)
            names.assign(args.begin() + 2, args.end());
        options.diagnostics = [](const std::string& line) {
            if (line.find("error") != std::string::npos
                || line.find("critical") != std::string::npos)
                std::fprintf(stderr, "diagnostic: %s\n", line.c_str());
        };
        TMediaPlayer player(options);
        int status = 0;
        player.waitUntilPrepared();
        std::printf("prepared, resident %ld KiB\n", residentKiB());
        for (const std::string& name : names) {
            try {
                const auto pressed = std::chrono::steady_clock::now();
                player.setFileName(name);
                player.Open();
                player.Play();
                const double pressMs = msSince(pressed);
                if (device) {
                    // What the device plays is the sound server's to hear.
                    std::printf("%s: press %.2f ms on %s, resident %ld KiB\n", name.c_str(),
                                pressMs, player.outputDriver().c_str(), residentKiB());
                    continue;
                }
                auto audio = player.renderOffline(TMediaPlayer::BlockFrames);
                const double preparedMs = msSince(pressed);
                const auto rest = player.renderOffline(player.sampleRate() / 2);
                audio.insert(audio.end(), rest.begin(), rest.end());
                float peak = 0;
                for (const float sample : audio)
                    peak = std::max(peak, std::fabs(sample));
                std::printf(
                    "%s: press %.2f ms, prepared after %.2f ms, peak %.3f, resident %ld KiB\n",
                    name.c_str(), pressMs, preparedMs, static_cast<double>(peak), residentKiB());
                if (peak < 1e-4f && status == 0)
                    status = 3;
            } catch (const EMCIDeviceError& error) {
                std::printf("%s: box: %s\n", name.c_str(), error.what());
                status = 2;
            }
        }
        return status;
    } catch (const std::exception& error) {
        std::printf("uncaught: %s\n", error.what());
        return 4;
    }
}
