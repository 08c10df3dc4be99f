#pragma once

#include "ExecutableFolder.h"
#include "NotePlayer.h"
#include "ResidentSize.h"
#include "ScaleDegrees.h"
#include "TMediaPlayer.h"
#include "TempFolder.h"
#include "UnderSanitizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>

// What the soak tests share: a folder of note files with some missing, the
// resident size of this process, and a press sequence that alternates key
// changes and button presses over every key and button.
namespace soak {

namespace fs = std::filesystem;

inline constexpr int Presses = 10000;
// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer keeps
// a history of every access, so the resident size says nothing there;
// LeakSanitizer checks the same run for leaks instead.
inline constexpr bool ResidentSizeMeaningful = !UnderSanitizer;
inline constexpr int WarmUpPresses = 100;
// Note numbers whose files are left out of the folder.
inline const std::set<int> MissingNotes{3, 17, 29};

using ::residentKiB;

class NoteFolder {
public:
    NoteFolder()
    {
        const fs::path beside = executableFolder();
        for (int n = 0; n < 36; ++n)
            if (!MissingNotes.contains(n))
                fs::copy_file(beside / (std::to_string(n) + ".mid"),
                              path() / (std::to_string(n) + ".mid"));
    }
    const fs::path& path() const { return folder_.path(); }

private:
    TempFolder folder_{"ondrapel-soak"};
};

// Forwards to the real player and remembers which file the last press named.
class NamingPlayer : public NotePlayer {
public:
    explicit NamingPlayer(TMediaPlayer& player) : player_(player) {}
    void setFileName(const std::string& name) override
    {
        last_ = name;
        player_.setFileName(name);
    }
    void Open() override { player_.Open(); }
    void Play() override { player_.Play(); }
    const std::string& lastName() const { return last_; }
    bool lastIsMissing() const { return MissingNotes.contains(std::stoi(last_)); }

private:
    TMediaPlayer& player_;
    std::string last_;
};

// Press i: every other press first changes the key, walking all fifteen;
// the button walks all fifteen in a different order.
inline void press(ScaleDegrees& degrees, int i)
{
    if (i % 2 == 0)
        degrees.ComboBox1Change((i / 2 * 7) % 15);
    degrees.ButtonClick((i * 11) % 15 + 1);
}

// Press i, where the only acceptable refusal is a missing note file.
// Returns whether the press was refused.
inline bool pressRefusingOnlyMissing(ScaleDegrees& degrees, int i)
{
    try {
        press(degrees, i);
        return false;
    } catch (const EMCIDeviceError& error) {
        EXPECT_NE(std::string(error.what()).find("não existe"), std::string::npos)
            << "press " << i << ": " << error.what();
        return true;
    }
}

} // namespace soak
