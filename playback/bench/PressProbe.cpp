// Presses a few notes on the offline output and says how each went: for
// running the player under a lowered address-space limit (prlimit --as) and
// seeing which limits still play, which give a message and which crash.
// Exit status: 0 every press sounded, 2 a press raised, 3 a press was silent.
#include "TMediaPlayer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    try {
        PlayerOptions options;
        options.output = PlayerOptions::Output::Offline;
        if (argc > 1)
            options.soundFont = argv[1];
        options.diagnostics = [](const std::string& line) {
            if (line.find("error") != std::string::npos || line.find("critical") != std::string::npos)
                std::fprintf(stderr, "diagnostic: %s\n", line.c_str());
        };
        TMediaPlayer player(options);
        int status = 0;
        for (const char* name : {"10.mid", "17.mid", "22.mid", "10.mid"}) {
            try {
                player.setFileName(name);
                player.Open();
                player.Play();
                const auto audio = player.renderOffline(player.sampleRate() / 2);
                float peak = 0;
                for (const float sample : audio)
                    peak = std::max(peak, std::fabs(sample));
                std::printf("%s: peak %.3f\n", name, static_cast<double>(peak));
                if (peak < 1e-4f && status == 0)
                    status = 3;
            } catch (const EMCIDeviceError& error) {
                std::printf("%s: box: %s\n", name, error.what());
                status = 2;
            }
        }
        return status;
    } catch (const std::exception& error) {
        std::printf("uncaught: %s\n", error.what());
        return 4;
    }
}
