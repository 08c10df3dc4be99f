#pragma once

#include "TempFolder.h"

#include <string>
#include <sys/types.h>

// A private PulseAudio server whose only sink is a null sink: a real audio
// device path for tests and benchmarks on a machine without a sound card. It
// lives in a temporary runtime folder of its own, dies with the process that
// started it, and is stopped (and its folder removed) by the destructor.
class PulseNullSink {
public:
    // Starts `pulseaudio --daemonize=no` and waits until it accepts clients.
    // Throws std::runtime_error saying why when pulseaudio is not installed
    // or does not come up within 10 s.
    PulseNullSink();
    ~PulseNullSink();
    PulseNullSink(const PulseNullSink&) = delete;
    PulseNullSink& operator=(const PulseNullSink&) = delete;

    // For PULSE_SERVER, e.g. "unix:/tmp/ondrapel-pulse-XXXXXX/native".
    const std::string& serverAddress() const { return address_; }

    // Stops the server now; idempotent.
    void stop();
    // Stops the server if it runs and starts a new one at the same address,
    // as a sound server that died and came back.
    void restart();

    // Freezes the server (SIGSTOP): it stays connected but answers nothing,
    // as a hung server does. resume() (SIGCONT) lets it go on; stop() and
    // the destructor resume it first.
    void pause();
    void resume();
    // Kills the server at once (SIGKILL), paused or not, as a crash does:
    // what it was asked and had not answered stays unanswered.
    void crash();

private:
    void launch();
    void killServer();
    const std::string& folder() const { return folder_.path().native(); }
    TempFolder folder_{"ondrapel-pulse"};
    std::string address_;
    pid_t pid_ = -1;
    bool paused_ = false;
};
