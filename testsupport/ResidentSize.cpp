/*
 * Scans the status lines for VmRSS; std::stol skips the padding after the label and stops before
 * the unit.
 */
#include "ResidentSize.h"

#include <fstream>
#include <stdexcept>
#include <string>

long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    throw std::runtime_error("no VmRSS in /proc/self/status");
}
