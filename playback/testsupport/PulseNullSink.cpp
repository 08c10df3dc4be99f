/*
 * Runs a private PulseAudio server with a null sink as a child process, so audio tests need no
 * sound hardware. The constructor makes a temporary folder and launches the server in it; socket,
 * log and home all live there, so a restart comes back at the same address. A pid_ above zero
 * stands for a child not yet reaped, and pausing, resuming and killing all act on it. The
 * destructor ends the child before removing the folder it writes to.
 */
#include "PulseNullSink.h"
#include "Programs.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Probes by connecting and closing at once. Every failure reads as false, so launch can poll while
// the socket does not exist yet.
bool accepts(const std::string& socketPath)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the size less one keep the path null-terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

PulseNullSink::PulseNullSink()
{
    const std::string program = findOnPath("pulseaudio");
    if (program.empty())
        throw std::runtime_error(
            "pulseaudio is not installed (Debian package pulseaudio, listed in packages.txt); "
            "it is needed for the audio device tests");

    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "ondrapel-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder for the PulseAudio server");
    folder_ = pattern;
    address_ = "unix:" + folder_ + "/native";
    // A constructor that throws gets no destructor call, so the folder must be removed here.
    try {
        launch();
    } catch (...) {
        removeFolder();
        throw;
    }
}

void PulseNullSink::restart()
{
    killServer();
    // The socket file may already be gone, which is no error here.
    std::error_code ignored;
    std::filesystem::remove(folder_ + "/native", ignored);
    launch();
}

void PulseNullSink::launch()
{
    const std::string program = findOnPath("pulseaudio");
    const std::string socket = folder_ + "/native";
    const std::string log = folder_ + "/pulseaudio.log";

    std::vector<std::string> args{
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
    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are made, as other threads may hold locks.
    std::vector<std::string> environment{
        "HOME=" + folder_,
        "XDG_RUNTIME_DIR=" + folder_,
        "PULSE_RUNTIME_PATH=" + folder_,
        "XDG_CONFIG_HOME=" + folder_ + "/config",
    };
    // Skips the names set above, so each has one value, and PULSE_SERVER, so the caller's server
    // setting does not reach the child.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "XDG_RUNTIME_DIR" && name != "PULSE_RUNTIME_PATH"
            && name != "XDG_CONFIG_HOME" && name != "PULSE_SERVER")
            environment.push_back(entry);
    }
    // These pointers reach into args and environment, which must not change from here on. execve
    // needs both lists to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Read before the fork so the child can tell whether its parent ended before prctl took
    // effect; no death signal would come in that case.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("cannot start pulseaudio: fork failed");
    if (pid_ == 0) {
        // Dies with the process that started it, whatever way that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        // Only the copies on 1 and 2 survive exec; the log descriptor itself closes.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(socket)) {
        int status = 0;
        // The child is reaped here, so its number may be reused; -1 keeps killServer from
        // signalling it.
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
    removeFolder();
}

void PulseNullSink::pause()
{
    if (pid_ <= 0 || paused_ || ::kill(pid_, SIGSTOP) != 0)
        return;
    // Frozen for sure once this returns.
    int status = 0;
    // WUNTRACED makes waitpid report a stop as well as an exit. Any other outcome is treated as
    // the server having ended.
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

// Keeps the folder, so restart can still launch in it.
void PulseNullSink::stop()
{
    killServer();
}

void PulseNullSink::removeFolder()
{
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        // An empty name turns a second call into a no-op.
        folder_.clear();
    }
}

void PulseNullSink::killServer()
{
    resume(); // a stopped process would not see SIGTERM
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        // Zero means still running. A server that outlasts five seconds is killed and then reaped,
        // so no zombie is left.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
}
