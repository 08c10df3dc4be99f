#pragma once

#include <filesystem>

// The folder of the running test or benchmark, where the build puts the note
// files; tests never look in the working directory, as the player does not.
inline std::filesystem::path executableFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}
