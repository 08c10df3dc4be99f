#include "NoteSynth.h"

#include "LogRouter.h"
#include "PlayerTexts.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int DrumBank = 128;
// A note still held this long after its file's last event is released; the
// player itself would keep going until the voice dies, which for a sustained
// instrument is never.
constexpr double HoldBoundSeconds = 0.25;

constexpr const char* DefaultGmPath = "/usr/share/sounds/sf2/default-GM.sf2";
constexpr const char* TimGm6mbPath = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// FluidSynth hands files that are not SF2/SF3 to libinstpatch; only real
// SoundFonts go in.
bool looksLikeSoundFont(const fs::path& path)
{
    std::array<char, 12> head{};
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, head.data(), head.size());
    ::close(fd);
    return got == static_cast<ssize_t>(head.size()) && std::equal(head.begin(), head.begin() + 4, "RIFF")
        && std::equal(head.begin() + 8, head.end(), "sfbk");
}

void process(fluid_synth_t* synth, int frames, float* left, float* right)
{
    float* effects[4] = {left, right, left, right};
    float* dry[2] = {left, right};
    fluid_synth_process(synth, frames, 4, effects, 2, dry);
}

} // namespace

void applySynthSettings(fluid_settings_t* settings, double gain)
{
    fluid_settings_setnum(settings, "synth.sample-rate", NoteSynth::SampleRate);
    fluid_settings_setnum(settings, "synth.gain", gain);
    // FluidR3 is 148 MB; loading only the samples a preset uses keeps
    // start-up short and the program small.
    fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
    // Resetting the synth at a file's end would cut the note's release.
    fluid_settings_setint(settings, "player.reset-synth", 0);
    fluid_settings_setstr(settings, "player.timing-source", "sample");
}

NoteSynth::NoteSynth(fs::path soundFont, double gain, std::function<void(const std::string&)> diagnose)
    : soundFontOption_(std::move(soundFont)), gain_(gain), diagnose_(std::move(diagnose))
{
}

NoteSynth::~NoteSynth()
{
    const ScopedLock lock(renderLock_);
    player_.reset();
    synth_.reset();
}

void NoteSynth::diagnose(const std::string& text) const noexcept
{
    try {
        if (diagnose_)
            diagnose_(text);
    } catch (...) {
    }
}

fs::path NoteSynth::resolveSoundFont() const
{
    if (!soundFontOption_.empty())
        return soundFontOption_;
    char* configured = nullptr;
    if (fluid_settings_dupstr(settings_.get(), "synth.default-soundfont", &configured) == FLUID_OK
        && configured) {
        const fs::path path = configured;
        fluid_free(configured);
        std::error_code error;
        if (fs::exists(path, error))
            return path;
    }
    std::error_code error;
    if (fs::exists(DefaultGmPath, error))
        return DefaultGmPath;
    return TimGm6mbPath;
}

void NoteSynth::load()
{
    if (loaded())
        return;
    const auto begun = std::chrono::steady_clock::now();
    if (!settings_) {
        fluid::Settings made(new_fluid_settings());
        if (!made)
            throw std::runtime_error(texts::NoSynthMemory);
        applySynthSettings(made.get(), gain_);
        settings_ = std::move(made);
    }
    soundFont_ = resolveSoundFont();

    LogRouter::Capture errors;
    fluid::Synth made(new_fluid_synth(settings_.get()));
    if (!made)
        throw std::runtime_error(texts::SynthNotCreated);
    std::error_code error;
    if (!fs::is_regular_file(soundFont_, error))
        throw std::runtime_error(texts::soundFontMissing(soundFont_));
    if (!looksLikeSoundFont(soundFont_))
        throw std::runtime_error(texts::notASoundFont(soundFont_));
    const int id = fluid_synth_sfload(made.get(), soundFont_.c_str(), 1);
    if (id == FLUID_FAILED) {
        const std::string why = errors.take();
        if (!why.empty())
            diagnose("SoundFont " + soundFont_.string() + ": " + why);
        throw std::runtime_error(texts::soundFontNotLoaded(soundFont_));
    }
    // Keeps the default presets' samples resident (the piano every note file
    // uses, and the drum kit): without the pin, the reset at every open would
    // drop them and read them from disk again.
    fluid_synth_pin_preset(made.get(), id, 0, 0);
    fluid_synth_pin_preset(made.get(), id, DrumBank, 0);
    {
        const ScopedLock lock(renderLock_);
        synth_ = std::move(made);
    }
    loadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    loaded_.store(true, std::memory_order_release);
}

void NoteSynth::requestOpen(std::shared_ptr<const Note> note)
{
    Request request{true, std::move(note), false};
    const std::lock_guard lock(mailboxLock_);
    pending_ = std::move(request);
}

void NoteSynth::requestPlay()
{
    const std::lock_guard lock(mailboxLock_);
    if (!pending_)
        pending_ = Request{};
    pending_->play = true;
}

void NoteSynth::render(int frames, float* left, float* right) noexcept
{
    std::optional<Request> request;
    {
        const std::lock_guard lock(mailboxLock_);
        request.swap(pending_);
    }
    const ScopedLock lock(renderLock_);
    if (request)
        applyLocked(*request);
    if (synth_)
        process(synth_.get(), frames, left, right);
    renderedFrames_ += static_cast<std::uint64_t>(frames);
    releaseHeldNotesAtEndLocked();
}

void NoteSynth::applyLocked(Request& request)
{
    if (request.open) {
        closeLocked();
        note_ = std::move(request.note);
        if (note_ && synth_) {
            // One that cannot be made (out of memory) is tried again by Play.
            createPlayerLocked();
            fresh_ = true;
        }
    }
    if (request.play && note_ && synth_)
        playLocked();
}

void NoteSynth::closeLocked()
{
    player_.reset();
    // A fresh synth state for every file, as a freshly opened device has:
    // controllers, programs and effects back to their defaults, and every
    // voice off at once, so this block is silent. In this order: the reset
    // drops voice-offs still queued for the audio side. The reverb rests
    // until the next Play: the cut voices' last block would otherwise echo
    // from it some 60 ms after the cut.
    if (synth_) {
        fluid_synth_reverb_on(synth_.get(), -1, 0);
        fluid_synth_system_reset(synth_.get());
        fluid_synth_all_sounds_off(synth_.get(), -1);
    }
    started_ = false;
    fresh_ = false;
}

bool NoteSynth::createPlayerLocked()
{
    fluid::Player made(new_fluid_player(synth_.get()));
    if (!made)
        return false;
    // The bytes are copied, already checked, so FluidSynth's own parse on the
    // audio thread cannot meet a bad file.
    if (fluid_player_add_mem(made.get(), note_->bytes.data(), note_->bytes.size()) != FLUID_OK)
        return false;
    player_ = std::move(made);
    started_ = false;
    return true;
}

void NoteSynth::playLocked()
{
    if (started_ && renderedFrames_ < endFrame_)
        return; // still playing: it goes on from where it is
    // At its end: rewind. A finished FluidSynth player ignores a new start,
    // so the file gets a fresh one.
    if (started_)
        player_.reset();
    // A player that could not be made (out of memory) leaves none: that Play
    // fails and is recorded, the file stays open, and the next Play tries to
    // make one again.
    int result = FLUID_OK;
    if (!player_ && !createPlayerLocked())
        result = FLUID_FAILED;
    if (result == FLUID_OK) {
        fluid_synth_reverb_on(synth_.get(), -1, 1);
        result = fluid_player_play(player_.get());
    }
    started_ = result == FLUID_OK;
    released_ = false;
    std::uint64_t firstEventsIn = BlockFrames;
    if (started_ && fresh_) {
        prerollLocked();
        firstEventsIn = 0;
    }
    fresh_ = false;
    endFrame_ = renderedFrames_ + note_->lengthFrames + firstEventsIn;
    holdUntilFrame_ = endFrame_ + static_cast<std::uint64_t>(HoldBoundSeconds * SampleRate);
    playResult_.store(result, std::memory_order_relaxed);
    if (result != FLUID_OK) {
        try {
            diagnose("Play of " + note_->name + " failed (FluidSynth result "
                     + std::to_string(result) + ")");
        } catch (...) {
            // Out of memory on the audio thread: the result is still recorded.
        }
    }
}

// FluidSynth's player reads a file's first events one block after it starts,
// so a player-driven note would sound a block later than a note-on sent
// straight to the synth. Right after an open the synth is silent and reset,
// so the start runs that first block itself and drops it: the note-on then
// lands in the block being rendered.
void NoteSynth::prerollLocked()
{
    std::array<float, BlockFrames> left{};
    std::array<float, BlockFrames> right{};
    process(synth_.get(), BlockFrames, left.data(), right.data());
}

void NoteSynth::releaseHeldNotesAtEndLocked()
{
    if (!player_ || !started_ || released_ || renderedFrames_ < holdUntilFrame_)
        return;
    fluid_synth_t* synth = synth_.get();
    for (int channel = 0; channel < fluid_synth_count_midi_channels(synth); ++channel) {
        fluid_synth_cc(synth, channel, 64, 0); // sustain pedal
        fluid_synth_cc(synth, channel, 66, 0); // sostenuto pedal
    }
    fluid_synth_all_notes_off(synth, -1);
    fluid_player_stop(player_.get());
    released_ = true;
}

int NoteSynth::activeVoices() const
{
    const ScopedLock lock(renderLock_);
    return synth_ ? fluid_synth_get_active_voice_count(synth_.get()) : 0;
}
