#pragma once

#include "LogRouter.h"
#include "MidiFile.h"

#include <fluidsynth.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

// With dynamic sample loading, FluidSynth reads a preset's samples only when
// the preset is first loaded, and it opens the SoundFont again by its name to
// do so. A file cut short or replaced since it was loaded leaves the samples
// it could not read without data, yet a note on them still starts voices,
// and rendering those crashes. What is here tells which presets' samples
// were all read, and whether the file is still the one loaded.

// Which file is at a path and, cheaply, whether its content has changed:
// its device and inode, its size, and its status change time, which every
// write, truncation or rename moves and which, unlike the modification
// time, no copy can set back.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t changedNanos = 0;
    bool operator==(const FileStamp&) const = default;
};

// Empty when the path cannot be looked at.
std::optional<FileStamp> fileStamp(const std::filesystem::path& path);

// Whether the SoundFont has `preset` at all.
bool hasPreset(fluid_synth_t* synth, int soundFontId, smf::Preset preset);

// Loads `preset`'s samples and keeps them loaded (pins it). False, with
// FluidSynth's words in `why`, when not every sample was read: the file
// could not be opened again, or one was not read whole. A preset the
// SoundFont lacks reads nothing and is no failure. `errors` collects this
// thread's FluidSynth errors. Such a failure leaves the synth counting the
// unread samples as loaded: no later load of a preset sharing them reads
// them, so nothing beyond what was pinned before may be loaded from it.
bool pinWhole(fluid_synth_t* synth, int soundFontId, smf::Preset preset, LogRouter::Capture& errors,
              std::string& why);

// The piano every note file plays and the drum kit, pinned as the SoundFont
// loads.
inline constexpr smf::Preset Piano{0, 0};
inline constexpr smf::Preset DrumKit{smf::PercussionBank, 0};

// The presets a note's program changes may load, beyond the piano and the
// drum kit: each one selected and, as FluidSynth falls back on it when a
// bank lacks the program, the same program in bank 0.
std::set<smf::Preset> presetsToLoad(const std::vector<smf::Preset>& selected);
