// SPDX-License-Identifier: GPL-3.0-or-later
#include "files/user_files.hpp"

#include <cstdlib>

namespace novarik {

namespace {

std::string UserFile(const char* xdg, std::string_view fallback, std::string_view name) {
    std::string folder;
    if (const char* base = std::getenv(xdg); base != nullptr && base[0] == '/')
        folder = base;
    else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        folder = std::string(home) + std::string(fallback);
    else
        return {};
    return folder + "/novarik/" + std::string(name);
}

}  // namespace

std::string UserConfigFile(std::string_view name) {
    return UserFile("XDG_CONFIG_HOME", "/.config", name);
}

std::string UserDataFile(std::string_view name) {
    return UserFile("XDG_DATA_HOME", "/.local/share", name);
}

}  // namespace novarik
