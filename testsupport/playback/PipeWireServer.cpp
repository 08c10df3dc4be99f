/*
 * Runs a private PipeWire session with a null sink in a temporary folder, and lets a test pause,
 * crash or partly restart it. The constructor starts a shell script under dbus-run-session and
 * waits for the script's ready file. After that, control goes two ways: text lines through the
 * pipe on the script's stdin, answered by a marker file in the folder, and signals sent straight
 * to pipewire-pulse. Closing the pipe is what ends the session, so stop() closes it before it
 * waits for the child and removes the folder.
 */
#include "PipeWireServer.h"
#include "Programs.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Run by dbus-run-session. The servers run until the test's end of the pipe
// on stdin closes (stop(), or the test process dying in any way); then the
// script ends them and dbus-run-session ends the bus.
const char* const Session = R"(
pipewire > "$XDG_RUNTIME_DIR/pipewire.log" 2>&1 & pw=$!
# wireplumber gives up at once when pipewire's socket is not there yet.
i=0
until [ -S "$XDG_RUNTIME_DIR/pipewire-0" ]; do
  i=$((i + 1)); [ $i -gt 600 ] && break; sleep 0.05
done
wireplumber > "$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 & wp=$!
pipewire-pulse > "$XDG_RUNTIME_DIR/pipewire-pulse.log" 2>&1 & pp=$!
echo $pp > "$XDG_RUNTIME_DIR/pipewire-pulse.pid"
(
  server="unix:$XDG_RUNTIME_DIR/pulse/native"
  i=0
  until pactl -s "$server" info > /dev/null; do
    i=$((i + 1)); [ $i -gt 400 ] && exit 1; sleep 0.05
  done
  pactl -s "$server" load-module module-null-sink sink_name=ondrapel_null > /dev/null || exit 1
  # The sink appears a moment after its module is loaded, and the default
  # can be set only once wireplumber has published its settings.
  until pactl -s "$server" info | grep -q "Default Sink: ondrapel_null"; do
    i=$((i + 1)); [ $i -gt 800 ] && exit 1
    pactl -s "$server" set-default-sink ondrapel_null; sleep 0.05
  done
  touch "$XDG_RUNTIME_DIR/ready"
) > "$XDG_RUNTIME_DIR/setup.log" 2>&1 &
# Commands from the test, until its end of the pipe closes.
while read -r command; do
  case $command in
    stop-wireplumber)
      kill $wp 2> /dev/null; wait $wp
      touch "$XDG_RUNTIME_DIR/wireplumber-stopped" ;;
    start-wireplumber)
      rm -f "$XDG_RUNTIME_DIR/wireplumber-stopped"
      wireplumber >> "$XDG_RUNTIME_DIR/wireplumber.log" 2>&1 & wp=$! ;;
  esac
done
kill -CONT $pp 2> /dev/null
kill $pp $wp $pw 2> /dev/null
wait
)";

} // namespace

PipeWireServer::PipeWireServer()
{
    for (const char* program :
         {"dbus-run-session", "pipewire", "wireplumber", "pipewire-pulse", "pactl"})
        if (findOnPath(program).empty())
            throw std::runtime_error(std::string(program)
                                     + " is not installed (see packages.txt); it is needed for "
                                       "the PipeWire audio tests");

    folder_.emplace("ondrapel-pipewire");
    const std::string folder = folder_->path().native();
    // Both socket paths follow from XDG_RUNTIME_DIR, which is set to this folder below.
    address_ = "unix:" + folder + "/pulse/native";
    native_ = folder + "/pipewire-0";

    ChildProgram child;
    child.path = findOnPath("dbus-run-session");
    child.args = {"dbus-run-session", "--", "sh", "-c", Session};
    child.environment = {
        "HOME=" + folder,
        "XDG_RUNTIME_DIR=" + folder,
        "XDG_CONFIG_HOME=" + folder + "/config",
        "XDG_STATE_HOME=" + folder + "/state",
        "XDG_DATA_HOME=" + folder + "/data",
    };
    // HOME and the XDG_ names are dropped because the child gets its own values above. An
    // inherited PULSE_SERVER or bus address could lead the programs to the user's running session
    // instead of this one.
    child.leaveOut = [](std::string_view name) {
        return name == "HOME" || name.starts_with("XDG_") || name.starts_with("PULSE_")
               || name.starts_with("PIPEWIRE_") || name == "DBUS_SESSION_BUS_ADDRESS"
               || name == "DISPLAY";
    };
    const std::string log = folder + "/session.log";
    child.log = log;

    // Close-on-exec keeps the write end out of the child. If the session held a copy of it, its
    // read loop would never see the end of input and closing our end would stop nothing.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start PipeWire: pipe failed");
    child.stdinFd = pipe[0];
    try {
        pid_ = spawnChild(child);
    } catch (...) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        // The pipe ends are closed by hand because the destructor does not run when a constructor
        // throws; the failures below call stop() for the same reason.
        throw;
    }
    ::close(pipe[0]);
    keepAlive_ = pipe[1];

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!std::filesystem::exists(folder + "/ready")) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its id may be given to another process; clearing it
            // keeps stop() from signalling that one. The log tails are read before stop(), which
            // deletes the folder.
            pid_ = -1;
            const std::string why = tailOf(log) + tailOf(folder + "/pipewire.log");
            stop();
            throw std::runtime_error("the PipeWire session exited at start-up: " + why);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            const std::string why =
                tailOf(folder + "/setup.log") + tailOf(folder + "/wireplumber.log");
            stop();
            throw std::runtime_error("PipeWire did not come up within 45 s: " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The script writes this file before it starts the part that creates ready, so the id is there
    // by now.
    std::ifstream(folder + "/pipewire-pulse.pid") >> pulsePid_;
}

PipeWireServer::~PipeWireServer()
{
    stop();
}

void PipeWireServer::pause()
{
    if (pulsePid_ <= 0 || paused_ || ::kill(pulsePid_, SIGSTOP) != 0)
        return;
    // Not our child, so wait until /proc shows it stopped.
    const std::string stat = "/proc/" + std::to_string(pulsePid_) + "/stat";
    // Waits about a second at most, 200 looks 5 ms apart. paused_ is set even if the state was
    // never seen, since SIGSTOP was sent and resume() has to undo it.
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        // The line looks like "1234 (pipewire-pulse) T 1 ...". The state letter is two characters
        // after the last closing parenthesis; searching from the end copes with a name that
        // contains one.
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    paused_ = true;
}

void PipeWireServer::command(const std::string& line, bool stoppedAfter)
{
    // The script's read takes whole lines, so the newline is what completes the command.
    const std::string text = line + "\n";
    if (keepAlive_ < 0
        || ::write(keepAlive_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the PipeWire session is gone");
    const std::string stopped = folder_->path().native() + "/wireplumber-stopped";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The marker file exists while wireplumber is stopped, so its presence or absence tells that
    // the script has acted on the command.
    while (std::filesystem::exists(stopped) != stoppedAfter) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the PipeWire session did not " + line);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void PipeWireServer::stopSessionManager()
{
    command("stop-wireplumber", true);
}

// The script removes the marker before it launches wireplumber, so returning from here does not
// mean that wireplumber is ready for work.
void PipeWireServer::startSessionManager()
{
    command("start-wireplumber", false);
}

void PipeWireServer::resume()
{
    if (pulsePid_ > 0 && paused_)
        ::kill(pulsePid_, SIGCONT);
    paused_ = false;
}

void PipeWireServer::crash()
{
    if (pulsePid_ > 0)
        ::kill(pulsePid_, SIGKILL);
    // Forgetting the id turns later pause(), resume() and stop() calls away from a process that is
    // gone. The rest of the session keeps running.
    pulsePid_ = -1;
    paused_ = false;
}

void PipeWireServer::stop()
{
    // A stopped process does not act on SIGTERM until it is continued, so the pause is lifted
    // before the script is told to finish. Each member is reset along the way, which lets the
    // destructor call this again after an explicit stop.
    resume();
    if (keepAlive_ >= 0) {
        ::close(keepAlive_);
        keepAlive_ = -1;
    }
    if (pid_ > 0) {
        // The closed pipe gives the script five seconds to end its servers. After that,
        // pipewire-pulse is killed separately, because SIGKILL on dbus-run-session does not reach
        // its descendants.
        if (!exitsWithin(pid_, std::chrono::seconds(5))) {
            if (pulsePid_ > 0)
                ::kill(pulsePid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    pulsePid_ = -1;
    // Removed last, as the servers keep their sockets and logs in it while they run.
    folder_.reset();
}
