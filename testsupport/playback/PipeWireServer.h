#pragma once

#include "TempFolder.h"

#include <optional>
#include <string>
#include <sys/types.h>

// A private PipeWire session, as a Debian 12 desktop runs it: pipewire,
// wireplumber and pipewire-pulse under a session bus of their own
// (dbus-run-session), with a null sink loaded through the PulseAudio
// protocol and made the default. For tests and benchmarks on a machine
// without a sound card; it lives in a temporary runtime folder and ends with
// the destructor or with the process that started it.
class PipeWireServer {
public:
    // Starts the session and waits until the null sink is the default sink.
    // Throws std::runtime_error saying why when a program is missing or the
    // session does not come up within 45 s (wireplumber
    // is slow to start on a loaded machine).
    PipeWireServer();
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    // pipewire-pulse's socket, for PULSE_SERVER.
    const std::string& serverAddress() const { return address_; }
    // PipeWire's own socket, for a native stream (an absolute path).
    const std::string& nativeSocket() const { return native_; }

    // Ends the whole session now; idempotent.
    void stop();

    // Ends the session manager (wireplumber) and returns once it is gone: new streams are then
    // linked to no sink. Starting it again returns at once; it takes a moment to link streams
    // again.
    void stopSessionManager();
    void startSessionManager();

    // Freezes pipewire-pulse (SIGSTOP): its socket still accepts and then
    // answers nothing. resume() lets it go on; stop() resumes it first.
    void pause();
    void resume();
    // Kills pipewire-pulse at once (SIGKILL), paused or not, as a crash
    // does: what it was asked and had not answered stays unanswered.
    void crash();

private:
    // Hands the session's script one line, and waits until wireplumber is
    // stopped (or no longer) as it should be after it.
    void command(const std::string& line, bool stoppedAfter);

    std::optional<TempFolder> folder_; // until stop()
    std::string address_;
    std::string native_;
    pid_t pid_ = -1;      // dbus-run-session
    int keepAlive_ = -1;  // the session ends when this pipe closes
    pid_t pulsePid_ = -1; // pipewire-pulse
    bool paused_ = false;
};
