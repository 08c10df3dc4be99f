/*
 * mkdtemp fills in the X's within the string itself, so pattern then holds the real folder name;
 * clean-up errors are dropped because a destructor must not throw.
 */
#include "TempFolder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

TempFolder::TempFolder(const std::string& prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}
