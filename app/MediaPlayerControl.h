#pragma once

#include "TMediaPlayer.h"

#include <QWidget>

#include <memory>

// The window's hidden player control, MediaPlayer1. It never shows and never
// takes focus; it owns the note player engine for the window's lifetime, so
// destroying the window silences and closes whatever note is open.
class MediaPlayerControl : public QWidget, public NotePlayer {
    Q_OBJECT

public:
    explicit MediaPlayerControl(QWidget* parent = nullptr);
    ~MediaPlayerControl() override;

    // Creates the engine, which starts preparing its synth in the background.
    void start(PlayerOptions options);

    void setFileName(const std::string& name) override;
    const std::string& FileName() const;
    void Open() override;
    void Play() override;
    // Starts reopening a sound device closed while idle, without waiting.
    void prepareOutput();

    TMediaPlayer& engine();

private:
    std::unique_ptr<TMediaPlayer> player_;
};
