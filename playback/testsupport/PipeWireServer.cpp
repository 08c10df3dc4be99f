#include "PipeWireServer.h"
#include "Programs.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
read -r ignored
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

    std::string pattern =
        (std::filesystem::temp_directory_path() / "ondrapel-pipewire-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder for the PipeWire session");
    folder_ = pattern;
    address_ = "unix:" + folder_ + "/pulse/native";

    std::vector<std::string> args{"dbus-run-session", "--", "sh", "-c", Session};
    std::vector<std::string> environment{
        "HOME=" + folder_,
        "XDG_RUNTIME_DIR=" + folder_,
        "XDG_CONFIG_HOME=" + folder_ + "/config",
        "XDG_STATE_HOME=" + folder_ + "/state",
        "XDG_DATA_HOME=" + folder_ + "/data",
    };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name.rfind("PULSE_", 0) != 0
            && name.rfind("PIPEWIRE_", 0) != 0 && name != "DBUS_SESSION_BUS_ADDRESS"
            && name != "DISPLAY")
            environment.push_back(entry);
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = findOnPath("dbus-run-session");
    const std::string log = folder_ + "/session.log";

    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot start PipeWire: pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        throw std::runtime_error("cannot start PipeWire: fork failed");
    }
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        ::dup2(pipe[0], 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe[0]);
    keepAlive_ = pipe[1];

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    while (!std::filesystem::exists(folder_ + "/ready")) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string why = tailOf(log) + tailOf(folder_ + "/pipewire.log");
            stop();
            throw std::runtime_error("the PipeWire session exited at start-up: " + why);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            const std::string why =
                tailOf(folder_ + "/setup.log") + tailOf(folder_ + "/wireplumber.log");
            stop();
            throw std::runtime_error("PipeWire did not come up within 45 s: " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(folder_ + "/pipewire-pulse.pid") >> pulsePid_;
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
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(stat);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T')
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    paused_ = true;
}

void PipeWireServer::resume()
{
    if (pulsePid_ > 0 && paused_)
        ::kill(pulsePid_, SIGCONT);
    paused_ = false;
}

void PipeWireServer::stop()
{
    resume();
    if (keepAlive_ >= 0) {
        ::close(keepAlive_);
        keepAlive_ = -1;
    }
    if (pid_ > 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                if (pulsePid_ > 0)
                    ::kill(pulsePid_, SIGKILL);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    pulsePid_ = -1;
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}
