#pragma once

// Note files built to hurt: floods of events at one instant, more tracks than
// the synthesizer keeps, a chunk where it expects a track. Shared by the
// checker's, the player's and the window's tests, so each meets the same bytes.

#include "MidiFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Bytes = std::vector<std::uint8_t>;

inline Bytes chunk(const char (&tag)[5], const Bytes& body)
{
    return smf::chunk(tag, body);
}

// MThd of the given format and track count, 480 ticks a quarter.
inline Bytes header(int format, int tracks)
{
    return smf::header(format, tracks);
}

// A format 0 file around one track whose events already end it.
inline Bytes formatZero(const Bytes& events)
{
    Bytes out = header(0, 1);
    const Bytes track = chunk("MTrk", events);
    out.insert(out.end(), track.begin(), track.end());
    return out;
}

// What every hostile file ends with, so an accepted one sounds: a piano note
// of one second on key 60, then the end of the track.
inline const Bytes& noteAndEnd()
{
    static const Bytes bytes{0x00, 0xC0, 0x00, 0x00, 0x90, 60,   100,  0x87,
                             0x40, 0x80, 60,   0x40, 0x00, 0xFF, 0x2F, 0x00};
    return bytes;
}

// A format 0 file whose track is one event repeated at a single tick until
// the file is about `size` bytes, then the note.
enum class Flood {
    ProgramChanges, // 40, 41, 40, 41 ... on channel 0: a new instrument each time
    GmOn,           // the General MIDI on message, which resets the synth
    NoteOns,        // note-ons on keys 36 ... 83 in turn
};

inline Bytes flood(Flood kind, std::size_t size, std::uint8_t atTick = 0)
{
    Bytes events{atTick};
    const Bytes gmOn{0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7};
    switch (kind) {
    case Flood::ProgramChanges: events.insert(events.end(), {0xC0, 40}); break;
    case Flood::GmOn: events.insert(events.end(), gmOn.begin(), gmOn.end()); break;
    case Flood::NoteOns: events.insert(events.end(), {0x90, 36, 100}); break;
    }
    const std::size_t room = size - header(0, 1).size() - 8 - noteAndEnd().size();
    for (int i = 1;; ++i) {
        Bytes next{0x00}; // running status where the event allows it
        switch (kind) {
        case Flood::ProgramChanges: next.push_back(static_cast<std::uint8_t>(40 + (i & 1))); break;
        case Flood::GmOn: next.insert(next.end(), gmOn.begin(), gmOn.end()); break;
        case Flood::NoteOns:
            next.insert(next.end(), {static_cast<std::uint8_t>(36 + i % 48), 100});
            break;
        }
        if (events.size() + next.size() > room)
            break;
        events.insert(events.end(), next.begin(), next.end());
    }
    events.insert(events.end(), noteAndEnd().begin(), noteAndEnd().end());
    return formatZero(events);
}

// A format 1 file of `copies` identical tracks, each the note.
inline Bytes copiesOfTheNoteTrack(int copies)
{
    Bytes out = header(1, copies);
    const Bytes track = chunk("MTrk", noteAndEnd());
    for (int i = 0; i < copies; ++i)
        out.insert(out.end(), track.begin(), track.end());
    return out;
}

// The note track with an unknown chunk of eight bytes before it, or after it.
inline Bytes unknownChunk(bool beforeTheTrack)
{
    const Bytes foreign = chunk("XFIH", Bytes(8, 0));
    const Bytes track = chunk("MTrk", noteAndEnd());
    Bytes out = header(0, 1);
    for (const Bytes* part :
         beforeTheTrack ? std::vector{&foreign, &track} : std::vector{&track, &foreign})
        out.insert(out.end(), part->begin(), part->end());
    return out;
}

// A piano note, and under it 1 MiB of program changes between two instruments
// on another channel, one a tick (about 1 ms) apart: as dense as the checker
// lets a file be, for nine minutes.
inline Bytes denseInstruments()
{
    Bytes events{0x00, 0xC0, 0x00, 0x00, 0x90, 60, 100, 0x00, 0xC1, 40};
    const std::size_t room = (std::size_t{1} << 20) - header(0, 1).size() - 8 - noteAndEnd().size();
    for (int i = 0; events.size() + 2 <= room; ++i)
        events.insert(events.end(), {0x01, static_cast<std::uint8_t>(41 - (i & 1))});
    events.insert(events.end(), noteAndEnd().begin(), noteAndEnd().end());
    return formatZero(events);
}

// Every preset of every bank selected once, a tick apart, then 1 MiB of
// selecting the last one again: refused for its instruments, and a checker
// that kept searching a list of all it had seen would take seconds over it.
inline Bytes everyPresetThenOneAgain()
{
    Bytes events;
    for (int bank = 0; bank < 128; ++bank) {
        events.insert(events.end(), {0x01, 0xB0, 0x00, static_cast<std::uint8_t>(bank)});
        for (int program = 0; program < 128; ++program)
            events.insert(events.end(), {0x01, 0xC0, static_cast<std::uint8_t>(program)});
    }
    const std::size_t room = (std::size_t{1} << 20) - header(0, 1).size() - 8 - noteAndEnd().size();
    while (events.size() + 2 <= room)
        events.insert(events.end(), {0x01, 0x7F});
    events.insert(events.end(), noteAndEnd().begin(), noteAndEnd().end());
    return formatZero(events);
}

} // namespace hostile
