// SPDX-License-Identifier: GPL-3.0-or-later
#include "files/user_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace novarik {

namespace {

// Builds the paths of a user's own files and reads a secret from a file. Both public path
// functions end here and differ only in the variable and fallback folder they pass; without a
// usable folder the path is empty, which a caller has to tell apart from a real one.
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

std::optional<std::string> ReadSecretLine(const std::string& path, std::string& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": is not a regular file";
        return std::nullopt;
    }
    // 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0) {
        error = path + ": others may read it; chmod 600 " + path;
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    // getline also fails on an empty file, but without the bad bit; that case goes on and yields
    // an empty string, not nullopt.
    if (!std::getline(in, line) && in.bad()) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace novarik
