#pragma once

#include "FluidHandles.h"
#include "SoundFontFile.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// A synth with its SoundFont loaded and the piano and drum kit read whole.
struct LoadedSoundFont {
    fluid::Synth synth;
    int id = -1;
    std::filesystem::path path;
    FileStamp stamp; // the file as it was loaded
};

// Finding and loading the SoundFont: which files to try and in what order,
// each checked before FluidSynth sees it and loaded on a synth of its own,
// the first that loads whole kept, and the reason the user reads when none
// does. It owns that discovery and its fallbacks so that NoteSynth, which
// takes over presses and renders, starts from a loaded synth and no more.
class SoundFontLoader {
public:
    // `diagnose` never throws.
    SoundFontLoader(fluid_settings_t* settings, std::function<void(const std::string&)> diagnose);

    // The SoundFonts to try, in order: `option` alone when set, else
    // `defaults`, else the system's General MIDI ones.
    std::vector<std::filesystem::path>
    candidates(const std::filesystem::path& option,
               const std::vector<std::filesystem::path>& defaults) const;
    // The first of `candidates` that loads, each on a synth of its own (a
    // failed load may leave one in a state not worth trusting). When none
    // does, throws std::runtime_error with the reason of the first that is
    // there, else the first's, in Portuguese.
    LoadedSoundFont loadFirst(const std::vector<std::filesystem::path>& candidates) const;

private:
    LoadedSoundFont load(const std::filesystem::path& path) const;

    fluid_settings_t* const settings_;
    const std::function<void(const std::string&)> diagnose_;
};
