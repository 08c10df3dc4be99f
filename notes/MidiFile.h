#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Standard MIDI Files, as far as the note files need them: writing the one
// piano note of each note file, and reading any file back with every length,
// delta time and event checked against the bytes actually present.
namespace smf {

// Note number n sounds MIDI key KeyOfNoteZero + n: 10 is middle C (key 60).
inline constexpr int KeyOfNoteZero = 50;
inline constexpr int NoteFileCount = 36;
// The longest file parse accepts. A note file holds one note of about a
// second; anything past this cannot be a note, and a huge delta time would
// otherwise hold the player for hours.
inline constexpr double MaxFileSeconds = 30.0;
// FluidSynth counts ticks and track counts in a C int and reads the track
// count from the header's low byte pair only as far as 255.
inline constexpr std::uint64_t MaxTicks = 0x7FFFFFFF;
inline constexpr std::uint32_t MaxTracks = 255;

struct Event {
    std::uint64_t tick = 0;  // absolute, in the file's ticks
    std::uint8_t status = 0; // 0x80..0xEF channel, 0xF0/0xF7 sysex, 0xFF meta
    std::uint8_t data1 = 0;  // key, controller, program; meta type for 0xFF
    std::uint8_t data2 = 0;  // velocity, value
    std::vector<std::uint8_t> payload; // meta and sysex bytes

    bool isNoteOn() const { return (status & 0xF0) == 0x90 && data2 != 0; }
    bool isNoteOff() const
    {
        return (status & 0xF0) == 0x80 || ((status & 0xF0) == 0x90 && data2 == 0);
    }
    bool isMeta(std::uint8_t type) const { return status == 0xFF && data1 == type; }
};

struct Track {
    std::vector<Event> events;
};

struct File {
    int format = 0;
    int division = 0; // ticks per quarter note (SMPTE divisions are refused)
    std::vector<Track> tracks;

    // Length in seconds up to the last event, following every tempo change.
    double durationSeconds() const;
    // Note-ons that no later note-off on the same channel and key releases.
    int unreleasedNotes() const;
};

// A file that is not a well-formed SMF. what() is a short Portuguese reason,
// meant to follow the file's name in a message to the user.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

File parse(std::span<const std::uint8_t> bytes);

// The note file for note number n (0 ... 35): one acoustic grand piano note
// on key 50 + n, held for one second, released, then end of track.
std::vector<std::uint8_t> makeNoteFile(int noteNumber);

} // namespace smf
