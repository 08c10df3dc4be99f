// Reports the MIDI key and the level of one stretch of a recording, so the
// end-to-end test judges recorded sound with the same detector as the
// player's own tests.
//
//   e2e_pitch RECORDING RATE START END
//
// RECORDING is raw interleaved stereo 32-bit float (little-endian), START and
// END are seconds. Prints "key <number|none> rms <dBFS>".
#include "PitchDetect.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::cerr << "usage: e2e_pitch RECORDING RATE START END\n";
        return 2;
    }
    const int rate = std::atoi(argv[2]);
    const double start = std::atof(argv[3]);
    const double end = std::atof(argv[4]);
    if (rate <= 0 || start < 0 || end <= start) {
        std::cerr << "e2e_pitch: bad rate or stretch\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "e2e_pitch: cannot open " << argv[1] << "\n";
        return 2;
    }
    const auto firstFrame = static_cast<std::streamoff>(start * rate);
    const auto frames = static_cast<std::size_t>((end - start) * rate);
    std::vector<float> samples(frames * 2);
    in.seekg(firstFrame * 2 * static_cast<std::streamoff>(sizeof(float)));
    in.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
    samples.resize(static_cast<std::size_t>(in.gcount()) / sizeof(float) / 2 * 2);
    if (samples.empty()) {
        std::cerr << "e2e_pitch: the stretch lies beyond the recording\n";
        return 2;
    }
    const auto key = pitchdetect::midiKey(samples, rate);
    if (key)
        std::printf("key %.2f", *key);
    else
        std::printf("key none");
    std::printf(" rms %.1f\n", pitchdetect::rmsDbfs(samples));
    return 0;
}
