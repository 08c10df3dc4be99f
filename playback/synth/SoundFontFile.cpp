#include "SoundFontFile.h"

#include <sys/stat.h>

std::optional<FileStamp> fileStamp(const std::filesystem::path& path)
{
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileStamp{info.st_dev, info.st_ino, info.st_size,
                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000
                         + info.st_ctim.tv_nsec};
}

bool hasPreset(fluid_synth_t* synth, int soundFontId, smf::Preset preset)
{
    fluid_sfont_t* font = fluid_synth_get_sfont_by_id(synth, soundFontId);
    return font && fluid_sfont_get_preset(font, preset.bank, preset.program);
}

bool pinWhole(fluid_synth_t* synth, int soundFontId, smf::Preset preset, LogRouter::Capture& errors,
              std::string& why)
{
    if (!hasPreset(synth, soundFontId, preset))
        return true;
    errors.take();
    // A sample FluidSynth cannot read is logged and left without data, and
    // the pin still succeeds; a file it cannot open again fails the pin.
    const bool pinned =
        fluid_synth_pin_preset(synth, soundFontId, preset.bank, preset.program) == FLUID_OK;
    why = errors.take();
    if (pinned && why.empty())
        return true;
    if (why.empty())
        why = "its samples could not be loaded";
    return false;
}

std::set<smf::Preset> presetsToLoad(const std::vector<smf::Preset>& selected)
{
    std::set<smf::Preset> presets;
    for (const smf::Preset& p : selected) {
        presets.insert(p);
        if (p.bank != smf::PercussionBank)
            presets.insert({0, p.program});
    }
    presets.erase(Piano);
    presets.erase(DrumKit);
    return presets;
}
