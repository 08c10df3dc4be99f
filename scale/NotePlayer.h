#pragma once

#include <string>

// What the degree buttons need from a note player: name a file, open it, play
// it, in that order. The real player lives in playback/; tests record calls.
class NotePlayer {
public:
    virtual ~NotePlayer() = default;

    virtual void setFileName(const std::string& name) = 0;
    virtual void Open() = 0;
    virtual void Play() = 0;

protected:
    NotePlayer() = default;
    NotePlayer(const NotePlayer&) = default;
    NotePlayer& operator=(const NotePlayer&) = default;
};
