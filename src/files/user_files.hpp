// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where a user's own files are, by one rule for all of them (the XDG base directories): the
// limits and station settings in $XDG_CONFIG_HOME/novarik, else ~/.config/novarik; the archive
// in $XDG_DATA_HOME/novarik, else ~/.local/share/novarik. A relative XDG_* is ignored, as the
// standard asks. Empty when neither is set.

#include <optional>
#include <string>
#include <string_view>

namespace novarik {

std::string UserConfigFile(std::string_view name);
std::string UserDataFile(std::string_view name);

// The first line of a secret's file (trailing blanks and CR dropped), which must be a regular
// file that only its owner can read; nothing, with `error` ("<path>: <why>"), otherwise.
std::optional<std::string> ReadSecretLine(const std::string& path, std::string& error);

}  // namespace novarik
