#include "PulseNullSink.h"
#include "Programs.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool accepts(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

PulseNullSink::PulseNullSink()
{
    if (findOnPath("pulseaudio").empty())
        throw std::runtime_error(
            "pulseaudio is not installed (Debian package pulseaudio, listed in packages.txt); "
            "it is needed for the audio device tests");
    address_ = "unix:" + folder() + "/native";
    launch();
}

void PulseNullSink::restart()
{
    killServer();
    std::error_code ignored;
    std::filesystem::remove(folder() + "/native", ignored);
    launch();
}

void PulseNullSink::launch()
{
    const std::string socket = folder() + "/native";
    const std::string log = folder() + "/pulseaudio.log";

    ChildProgram child;
    child.path = findOnPath("pulseaudio");
    child.args = {
        "pulseaudio",
        "--daemonize=no",
        "-n",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--system=no",
        "--log-target=stderr",
        "--load=module-null-sink sink_name=ondrapel_null",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
    };
    child.environment = {
        "HOME=" + folder(),
        "XDG_RUNTIME_DIR=" + folder(),
        "PULSE_RUNTIME_PATH=" + folder(),
        "XDG_CONFIG_HOME=" + folder() + "/config",
    };
    child.leaveOut = [](std::string_view name) {
        return name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "PULSE_RUNTIME_PATH"
               || name == "XDG_CONFIG_HOME" || name == "PULSE_SERVER";
    };
    child.log = log;
    pid_ = spawnChild(child);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string why = tailOf(log);
            killServer();
            throw std::runtime_error("pulseaudio exited at start-up: " + why);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            const std::string why = tailOf(log);
            killServer();
            throw std::runtime_error("pulseaudio did not accept clients within 10 s: " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PulseNullSink::~PulseNullSink()
{
    killServer();
}

void PulseNullSink::pause()
{
    if (pid_ <= 0 || paused_ || ::kill(pid_, SIGSTOP) != 0)
        return;
    // Frozen for sure once this returns.
    int status = 0;
    if (::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status)) {
        paused_ = true;
        return;
    }
    pid_ = -1;
    throw std::runtime_error("pulseaudio ended instead of pausing");
}

void PulseNullSink::resume()
{
    if (pid_ > 0 && paused_) {
        ::kill(pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, WCONTINUED);
    }
    paused_ = false;
}

void PulseNullSink::crash()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    paused_ = false;
}

void PulseNullSink::stop()
{
    killServer();
}

void PulseNullSink::killServer()
{
    resume(); // a stopped process would not see SIGTERM
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!exitsWithin(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
}
