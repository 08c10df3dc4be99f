/*
 * Reads and writes whole files in binary mode, throwing with the path on failure.
 */
#include "FileBytes.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, since the stream is then already marked failed. An existing file
    // is replaced.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}
