#pragma once

#include "TMediaPlayer.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

// The player on its offline output, which tests read back: nothing leaves
// the process. An empty folder means the note files beside the test.
inline PlayerOptions offlineOptions(std::filesystem::path noteFolder = {},
                                    std::function<void(const std::string&)> diagnostics = {})
{
    PlayerOptions options;
    options.output = PlayerOptions::Output::Offline;
    options.noteFolder = std::move(noteFolder);
    options.diagnostics = std::move(diagnostics);
    return options;
}
