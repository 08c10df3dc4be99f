#pragma once

#include "FluidHandles.h"
#include "ThreadSafety.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The synth settings of the player: sample rate, gain, on-demand sample
// loading and the file player's behaviour. The benchmarks build their own
// synths with the same, so their figures stay comparable with the player's.
void applySynthSettings(fluid_settings_t* settings, double gain);

// The synth side of the player: settings → synth → SoundFont, and the open
// note's FluidSynth player. Whoever renders (a driver's audio thread, or
// renderOffline) holds the render lock, and at the start of each block takes
// over what the GUI thread asked for since the last one (open this note,
// play it): so a press never waits for a block being rendered, and offline
// rendering reads exactly what a device would play.
class NoteSynth {
public:
    static constexpr int SampleRate = 44100;
    // Frames per rendered block: FluidSynth's own granularity for rendering
    // and for reading note events.
    static constexpr int BlockFrames = 64;

    struct Note {
        std::string name; // for diagnostics
        std::vector<std::uint8_t> bytes;
        std::uint64_t lengthFrames = 0;
    };

    NoteSynth(std::filesystem::path soundFont, double gain,
              std::function<void(const std::string&)> diagnose);
    ~NoteSynth();
    NoteSynth(const NoteSynth&) = delete;
    NoteSynth& operator=(const NoteSynth&) = delete;

    // Creates the synth and loads the SoundFont, once; throws
    // std::runtime_error with the Portuguese reason. Not concurrently with
    // itself.
    void load();
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    // Set by load.
    const std::filesystem::path& soundFont() const { return soundFont_; }
    double loadSeconds() const { return loadSeconds_; }

    // GUI thread. Never wait for a render: the next block takes them over.
    // Closes (silences) what is open, then opens `note` (none: nothing).
    void requestOpen(std::shared_ptr<const Note> note);
    // Starts the open note, or restarts it when it has played to its end.
    void requestPlay();

    // Renders `frames` (at most BlockFrames) into zeroed buffers, after
    // taking over the requests. One thread at a time.
    void render(int frames, float* left, float* right) noexcept EXCLUDES(renderLock_);

    int activeVoices() const EXCLUDES(renderLock_);
    // FluidSynth's result of the last start: 0 (FLUID_OK) or -1 (FLUID_FAILED).
    int lastPlayResult() const { return playResult_.load(std::memory_order_relaxed); }

private:
    struct Request {
        bool open = false;
        std::shared_ptr<const Note> note;
        bool play = false;
    };

    void applyLocked(Request& request) REQUIRES(renderLock_);
    void closeLocked() REQUIRES(renderLock_);
    bool createPlayerLocked() REQUIRES(renderLock_);
    void playLocked() REQUIRES(renderLock_);
    void prerollLocked() REQUIRES(renderLock_);
    void releaseHeldNotesAtEndLocked() REQUIRES(renderLock_);
    void diagnose(const std::string& text) const noexcept;

    std::filesystem::path resolveSoundFont() const;

    const std::filesystem::path soundFontOption_;
    const double gain_;
    const std::function<void(const std::string&)> diagnose_;

    // Written by load, before loaded_ says so.
    fluid::Settings settings_;
    std::filesystem::path soundFont_;
    double loadSeconds_ = 0.0;
    std::atomic<bool> loaded_{false};

    // The GUI thread's requests, held only for a move.
    std::mutex mailboxLock_;
    std::optional<Request> pending_; // mailboxLock_

    mutable PriorityInheritingMutex renderLock_;
    fluid::Synth synth_ GUARDED_BY(renderLock_);
    fluid::Player player_ GUARDED_BY(renderLock_);
    std::shared_ptr<const Note> note_ GUARDED_BY(renderLock_);
    bool started_ GUARDED_BY(renderLock_) = false;
    bool fresh_ GUARDED_BY(renderLock_) = false; // reset and silent since the open
    bool released_ GUARDED_BY(renderLock_) = false;
    std::uint64_t renderedFrames_ GUARDED_BY(renderLock_) = 0;
    std::uint64_t endFrame_ GUARDED_BY(renderLock_) = 0;
    std::uint64_t holdUntilFrame_ GUARDED_BY(renderLock_) = 0;
    std::atomic<int> playResult_{0};
};
