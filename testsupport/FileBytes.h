#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Whole files as bytes, for fixtures.
std::vector<std::uint8_t> readBytes(const std::filesystem::path& path);
void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
