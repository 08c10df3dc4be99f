#pragma once

#include <cstddef>
#include <string>

// For tests that start helper programs (sound servers) of their own.

// The full path of `program` on PATH (or /usr/bin:/bin without one); empty
// when it is not installed.
std::string findOnPath(const std::string& program);

// The last `bytes` of a log file, for a failure's message.
std::string tailOf(const std::string& file, std::size_t bytes = 800);
