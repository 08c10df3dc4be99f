/*
 * Finds, starts and waits for the helper programs of tests, and reads the end of their logs.
 * spawnChild lays out arguments and environment in the parent, then forks; the child only
 * redirects its descriptors and executes the program. The caller owns the returned process id and
 * has to reap it, for which exitsWithin polls.
 */
#include "Programs.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string findOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0)
            return dir + "/" + program;
    return {};
}

std::string tailOf(const std::string& file, std::size_t bytes)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > bytes ? all.substr(all.size() - bytes) : all;
}

pid_t spawnChild(const ChildProgram& child)
{
    // Everything the child needs is built before fork: between fork and exec
    // only async-signal-safe calls are made, as other threads may hold locks.
    std::vector<std::string> environment = child.environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const std::string_view name = entry.substr(0, entry.find('='));
        // Inherited entries are appended after the caller's own. A name set in child.environment
        // should therefore also be refused by leaveOut, or the child gets two entries for it.
        if (!child.leaveOut || !child.leaveOut(name))
            environment.emplace_back(entry);
    }
    std::vector<std::string> args = child.args;
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must not change or go away before
    // execve.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("cannot start " + child.path + ": fork failed");
    if (pid == 0) {
        // Dies with the process that started it, whatever way that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after the prctl call. If it ended
        // earlier, the child already has another parent and leaves by itself.
        if (::getppid() != parent)
            ::_exit(1);
        // The duplicate does not carry the close-on-exec flag, so standard input survives execve
        // even when the original descriptor is marked to close.
        if (child.stdinFd >= 0)
            ::dup2(child.stdinFd, 0);
        const int out = ::open(child.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execve(child.path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

bool exitsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Zero means the child is still running. Any other result ends the wait, an error too, so pass
    // a child that has not been reaped yet.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
