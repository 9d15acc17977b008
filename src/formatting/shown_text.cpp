// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/shown_text.hpp"

#include "formatting/put_text.hpp"

namespace novarik {

std::size_t Utf8SequenceLength(std::string_view text) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    std::size_t n = c < 0x80                   ? 1
                    : (c >= 0xC2 && c <= 0xDF) ? 2
                    : (c & 0xF0) == 0xE0       ? 3
                    : (c >= 0xF0 && c <= 0xF4) ? 4
                                               : 0;
    if (n <= 1) return n;
    if (n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return 0;
    const auto c1 = static_cast<unsigned char>(text[1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 > 0x8F))
        return 0;
    return n;
}

namespace {

// The code point of a bidirectional control at the start of `text` (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069), which would reorder what the terminal shows after it (a log
// named "gol.kss" shown as "sk.log"), or 0.
unsigned BidiControl(std::string_view text) {
    if (text.size() < 2) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    const auto c1 = static_cast<unsigned char>(text[1]);
    if (c == 0xD8 && c1 == 0x9C) return 0x061C;
    if (c != 0xE2 || text.size() < 3) return 0;
    const auto c2 = static_cast<unsigned char>(text[2]);
    if (c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xAA && c2 <= 0xAE)))
        return 0x2000 + (c2 - 0x80);
    if (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return 0x2040 + (c2 - 0x80);
    return 0;
}

// The length of the character at the start of `text` that is shown as it is, or 0 for a byte
// to be escaped.
std::size_t PlainLength(std::string_view text, bool keepLines) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
        if (keepLines && (c == '\n' || c == '\t')) return 1;
        return c < 0x20 || c == 0x7F ? 0 : 1;
    }
    const std::size_t n = Utf8SequenceLength(text);
    // U+0080..U+009F, the C1 controls (CSI among them), come as C2 80..C2 9F.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) return 0;
    if (BidiControl(text) != 0) return 0;
    return n;
}

}  // namespace

bool NeedsShowing(std::string_view text, bool keepLines) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) >= 0x20 &&
            static_cast<unsigned char>(text[i]) < 0x7F) {
            ++i;
            continue;
        }
        const std::size_t n = PlainLength(text.substr(i), keepLines);
        if (n == 0) return true;
        i += n;
    }
    return false;
}

std::string ShownText(std::string_view text, bool keepLines) {
    if (!NeedsShowing(text, keepLines)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = PlainLength(text.substr(i), keepLines);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (const unsigned bidi = BidiControl(text.substr(i)); bidi != 0) {
            out += "\\u";
            AppendLowerHexByte(out, static_cast<unsigned char>(bidi >> 8));
            AppendLowerHexByte(out, static_cast<unsigned char>(bidi & 0xFF));
            i += bidi == 0x061C ? 1 : 2;
        } else if (c == 0xC2 && i + 1 < text.size()) {
            // A C1 control: its code point, as the two bytes would mislead.
            out += "\\u00";
            AppendLowerHexByte(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += "\\x";
            AppendLowerHexByte(out, c);
        }
        ++i;
    }
    return out;
}

}  // namespace novarik
