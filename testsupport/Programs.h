#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// For tests that start helper programs (sound servers) of their own.

// The full path of `program` on PATH (or /usr/bin:/bin without one); empty
// when it is not installed.
std::string findOnPath(const std::string& program);

// The last `bytes` of a log file, for a failure's message.
std::string tailOf(const std::string& file, std::size_t bytes = 800);

// A helper program to start: its full path, its arguments (the first is its
// name), the environment entries it gets ("NAME=value"), which of this
// process's own it does not inherit, where its output goes and, optionally,
// what its standard input reads.
struct ChildProgram {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::function<bool(std::string_view name)> leaveOut;
    std::string log;  // stdout and stderr, created afresh
    int stdinFd = -1; // -1: inherited
};

// Starts `child` and returns its process id. It dies with the process that
// started it, however that ends. Throws std::runtime_error when it cannot be
// forked; a program that cannot be executed exits with status 127.
pid_t spawnChild(const ChildProgram& child);

// Whether the child `pid` has exited within `limit`; reaped if so.
bool exitsWithin(pid_t pid, std::chrono::milliseconds limit);
