#pragma once

// The process's resident set size (VmRSS) in KiB, read from /proc/self/status.
// Throws std::runtime_error when the kernel does not report it.
long residentKiB();
