// A SoundFont whose file changes under the player: FluidSynth reads a
// preset's samples only when the preset is first loaded, reopening the file
// by its name each time. A program of its own, as it stands in for the C
// library's fopen to cut the file short at the very moment FluidSynth opens
// it again.

#include "TMediaPlayer.h"

#include "FileBytes.h"
#include "MidiFile.h"
#include "OfflinePlayer.h"
#include "PitchDetect.h"
#include "PlayerTexts.h"
#include "TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

const fs::path TimGm6mb = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr double Audible = -55.0; // dBFS

// Cuts `path` to half its length as it is opened for the `nth` time from
// now on (1: the next open); one cut per arming.
class CutOnOpen {
public:
    static CutOnOpen& instance()
    {
        static CutOnOpen cut;
        return cut;
    }

    void arm(const fs::path& path, int nth)
    {
        const std::lock_guard lock(mutex_);
        path_ = path.native();
        left_ = nth;
        cut_ = false;
    }

    bool cut() const
    {
        const std::lock_guard lock(mutex_);
        return cut_;
    }

    void opening(const char* path)
    {
        const std::lock_guard lock(mutex_);
        if (left_ == 0 || path == nullptr || path_ != path || --left_ != 0)
            return;
        fs::resize_file(path_, fs::file_size(path_) / 2);
        cut_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::string path_;
    int left_ = 0;
    bool cut_ = false;
};

} // namespace

// FluidSynth opens SoundFonts with the C library's fopen; this one, in the
// executable, comes first.
extern "C" FILE* fopen(const char* path, const char* mode)
{
    using Fopen = FILE* (*)(const char*, const char*);
    static const auto real = reinterpret_cast<Fopen>(::dlsym(RTLD_NEXT, "fopen"));
    CutOnOpen::instance().opening(path);
    return real(path, mode);
}

namespace {

std::unique_ptr<TMediaPlayer> playerOn(const fs::path& folder, std::vector<fs::path> soundFonts)
{
    PlayerOptions options = offlineOptions(folder);
    options.defaultSoundFonts = std::move(soundFonts);
    return std::make_unique<TMediaPlayer>(std::move(options));
}

void press(TMediaPlayer& player, const std::string& name)
{
    player.setFileName(name);
    player.Open();
    player.Play();
}

double pressedLevel(TMediaPlayer& player, const std::string& name)
{
    press(player, name);
    return pitchdetect::rmsDbfs(player.renderOffline(player.sampleRate() / 2));
}

std::string pressError(TMediaPlayer& player, const std::string& name)
{
    try {
        press(player, name);
    } catch (const EMCIDeviceError& error) {
        return error.what();
    }
    return {};
}

// A violin: an instrument the notes do not load at start-up.
std::vector<std::uint8_t> violinNote()
{
    return smf::oneTrackFile({0x00, 0xC0, 40, 0x00, 0x90, 67, 100, 0x83, 0x60, 0x80, 67, 64});
}

class SoundFontChange : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeBytes(folder.path() / "7.mid", smf::makeNoteFile(7));
        writeBytes(folder.path() / "violin.mid", violinNote());
        fs::copy_file(TimGm6mb, copy);
    }

    TempFolder folder;
    const fs::path copy = folder.path() / "gm.sf2";
};

} // namespace

// The file is cut short after FluidSynth has read its presets, as it reads
// the piano's samples: the SoundFont is not used, and the next one is.
// Alone, it is the reason in the box of the press that loads it again.
TEST_F(SoundFontChange, CutWhileItLoadsFallsBackOnTheNextAndAloneSaysWhy)
{
    auto cutAsItLoads = [&] {
        fs::remove(copy);
        fs::copy_file(TimGm6mb, copy);
        // Its first open reads the presets, the next the piano's samples.
        CutOnOpen::instance().arm(copy, 2);
    };
    cutAsItLoads();
    auto player = playerOn(folder.path(), {copy, TimGm6mb});
    EXPECT_EQ(player->soundFontPath(), TimGm6mb);
    ASSERT_TRUE(CutOnOpen::instance().cut()) << "FluidSynth no longer opens it with fopen";
    press(*player, "7.mid");
    const auto key =
        pitchdetect::midiKey(player->renderOffline(player->sampleRate() / 2), player->sampleRate());
    ASSERT_TRUE(key.has_value());
    EXPECT_NEAR(*key, smf::KeyOfNoteZero + 7, 0.5);

    cutAsItLoads();
    auto alone = playerOn(folder.path(), {copy});
    EXPECT_EQ(alone->soundFontPath(), fs::path());
    cutAsItLoads();
    const std::string said = pressError(*alone, "7.mid");
    ASSERT_TRUE(CutOnOpen::instance().cut());
    EXPECT_THAT(said, HasSubstr(texts::quoted(copy)));
    EXPECT_THAT(said, HasSubstr("não pôde ser lido por inteiro"));
}

struct LaterCut {
    const char* what;
    bool whileThePressLoads; // else before the press
    int pressesBeforeTheBox;
};

void PrintTo(const LaterCut& c, std::ostream* os)
{
    *os << c.what;
}

class SoundFontChangedAfterLoading : public SoundFontChange,
                                     public ::testing::WithParamInterface<LaterCut> {};

// Cut short once loaded: a note needing an instrument not read yet is not
// played from it (the box says why, at once or at the next press when the
// cut came while the press was being prepared), and the piano, read at
// start-up, plays on.
TEST_P(SoundFontChangedAfterLoading, AnotherInstrumentIsRefusedAndThePianoPlaysOn)
{
    const LaterCut& c = GetParam();
    auto player = playerOn(folder.path(), {copy});
    ASSERT_EQ(player->soundFontPath(), copy);
    if (c.whileThePressLoads)
        CutOnOpen::instance().arm(copy, 1);
    else
        fs::resize_file(copy, fs::file_size(copy) / 2);

    std::string said;
    for (int i = 0; i < c.pressesBeforeTheBox && said.empty(); ++i) {
        said = pressError(*player, "violin.mid");
        const double level = pitchdetect::rmsDbfs(player->renderOffline(player->sampleRate() / 2));
        EXPECT_LT(level, Audible) << c.what << ": the violin was played from a cut SoundFont";
    }
    if (c.whileThePressLoads) {
        EXPECT_TRUE(CutOnOpen::instance().cut()) << "FluidSynth no longer opens it with fopen";
    }
    EXPECT_THAT(said, HasSubstr(texts::quoted(copy))) << c.what;
    EXPECT_THAT(said, HasSubstr("mudou depois de carregado")) << c.what;
    EXPECT_FALSE(player->isOpen());

    EXPECT_GT(pressedLevel(*player, "7.mid"), Audible) << c.what << ": the piano fell silent";
}

INSTANTIATE_TEST_SUITE_P(When, SoundFontChangedAfterLoading,
                         ::testing::Values(LaterCut{"before the press", false, 1},
                                           LaterCut{"while the press loads it", true, 2}),
                         [](const auto& param) { return "Case" + std::to_string(param.index); });
