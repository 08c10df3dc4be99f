// libFuzzer entry: arbitrary bytes as a note file, through the player's Open
// and Play on the offline output. A file is either refused by Open with
// EMCIDeviceError, or FluidSynth plays it without complaint and it falls
// silent within a bound; anything else aborts the run.
#include "MidiFile.h"
#include "TMediaPlayer.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Longest a note may sound after Play: the longest file Open accepts, the
// quarter second a held note is kept after its file's end, and the longest
// release tail of a General MIDI instrument.
constexpr double BoundSeconds = smf::MaxFileSeconds + 0.25 + 12.0;
constexpr int BlocksAfterPlay = 8;

struct Harness {
    fs::path folder;
    std::mutex mutex;
    std::vector<std::string> errors; // FluidSynth errors since the last Open
    TMediaPlayer player;

    static fs::path makeFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "ondrapel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }

    static PlayerOptions options(Harness* self, const fs::path& folder)
    {
        PlayerOptions o;
        o.output = PlayerOptions::Output::Offline;
        o.noteFolder = folder;
        o.diagnostics = [self](const std::string& line) {
            if (line.starts_with("fluidsynth error") || line.starts_with("fluidsynth panic")) {
                const std::lock_guard lock(self->mutex);
                self->errors.push_back(line);
            }
        };
        return o;
    }

    Harness() : folder(makeFolder()), player(options(this, folder))
    {
        if (!player.waitUntilPrepared())
            std::abort();
    }
    ~Harness() { fs::remove_all(folder); }

    [[noreturn]] void fail(const std::string& why)
    {
        std::fprintf(stderr, "FUZZ FAILURE: %s\n", why.c_str());
        const std::lock_guard lock(mutex);
        for (const auto& e : errors)
            std::fprintf(stderr, "  %s\n", e.c_str());
        std::abort();
    }

    void checkNoFluidErrors(const char* when)
    {
        const std::lock_guard lock(mutex);
        if (!errors.empty()) {
            std::fprintf(stderr, "FUZZ FAILURE: FluidSynth refused a file Open accepted (%s)\n",
                         when);
            for (const auto& e : errors)
                std::fprintf(stderr, "  %s\n", e.c_str());
            std::abort();
        }
    }

    void run(const std::uint8_t* data, std::size_t size)
    {
        {
            std::ofstream out(folder / "n.mid", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        }
        {
            const std::lock_guard lock(mutex);
            errors.clear();
        }
        player.setFileName("n.mid");
        try {
            player.Open();
        } catch (const EMCIDeviceError& error) {
            if (player.isOpen())
                fail(std::string("Open raised but left the file open: ") + error.what());
            if (std::string(error.what()).find(folder.string()) == std::string::npos)
                fail(std::string("the message does not name the file: ") + error.what());
            return;
        }
        player.Play();
        if (player.lastPlayResult() != 0)
            fail("Play of an accepted file failed");
        player.renderOffline(BlocksAfterPlay * TMediaPlayer::BlockFrames);
        checkNoFluidErrors("after Play");

        // The file is known good by now; how long it lasts decides how long
        // to listen before it must have fallen silent.
        const smf::File parsed = smf::parse(std::span(data, size));
        const double seconds = parsed.durationSeconds();
        if (!(seconds <= smf::MaxFileSeconds))
            fail("Open accepted a file of " + std::to_string(seconds) + " s");
        const int step = player.sampleRate() / 10;
        const int limit = static_cast<int>((seconds + 0.25 + 12.0) * player.sampleRate());
        int rendered = BlocksAfterPlay * TMediaPlayer::BlockFrames;
        const int end = static_cast<int>((seconds + 0.25) * player.sampleRate());
        while (rendered < end || player.activeVoices() > 0) {
            if (rendered > limit)
                fail("still sounding " + std::to_string(BoundSeconds) + " s after Play");
            player.renderOffline(step);
            rendered += step;
        }
        checkNoFluidErrors("while playing");
    }
};

Harness* harness = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    harness = new Harness; // lives for the whole run; libFuzzer exits without unwinding
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    harness->run(data, size);
    return 0;
}
