/*
 * Declares a note player, configured at construction through an options struct, with a choice of
 * device or offline output and a call that returns rendered samples.
 */
#pragma once

#include "NotePlayer.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class EMCIDeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PlayerOptions {
    enum class Output { Device, Offline } output = Output::Device;
    std::filesystem::path noteFolder;
    std::filesystem::path soundFont;
    /* Empty by default, and calling an empty std::function throws std::bad_function_call, so test
       it before use. */
    std::function<void(const std::string&)> diagnostics;
};

class TMediaPlayer : public NotePlayer {
public:
    explicit TMediaPlayer(PlayerOptions options = {});
    ~TMediaPlayer() override;
    /* Deleting the copies also suppresses implicit moves, so share a player by reference or
       pointer. */
    TMediaPlayer(const TMediaPlayer&) = delete;
    TMediaPlayer& operator=(const TMediaPlayer&) = delete;

    void setFileName(const std::string& name) override;
    const std::string& FileName() const;
    void Open() override;
    void Play() override;

    std::vector<float> renderOffline(int frames);
    int sampleRate() const;

private:
    PlayerOptions options_;
    std::string fileName_;
};
