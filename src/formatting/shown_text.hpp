// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace novarik {

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 where none does
// (overlong forms, surrogates and code points past U+10FFFF are not UTF-8).
std::size_t Utf8SequenceLength(std::string_view text);

// Text from outside (a server's answer, a call sign, a log's name, a frame's characters) as it
// may be shown on a terminal: control characters (C0, DEL, C1) and bytes that are not UTF-8 as
// \xNN escapes, bidirectional controls as \uNNNN, a line feed as \n, so that it can neither
// steer the terminal, reorder what it shows, nor leave its line.
// With keepLines, line feeds and tabs stay, for whole messages of our own around such text.
std::string ShownText(std::string_view text, bool keepLines = false);

// Whether ShownText would change anything: most texts are shown as they are.
bool NeedsShowing(std::string_view text, bool keepLines = false);

}  // namespace novarik
