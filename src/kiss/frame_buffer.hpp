// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace novarik {

// KISS's special bytes: frame end, frame escape, and what an escape turns into each.
inline constexpr std::uint8_t kFend = 0xC0;
inline constexpr std::uint8_t kFesc = 0xDB;
inline constexpr std::uint8_t kTfend = 0xDC;
inline constexpr std::uint8_t kTfesc = 0xDD;

// The current frame: position 1 holds the KISS command byte, position L the closing FEND.
// Only positions 1..min(L, 512) can be read; anything above belongs to no frame, so a short
// frame is never decoded from bytes an earlier frame left behind.
struct FrameBuffer {
    static constexpr std::int64_t kCapacity = 512;

    std::array<std::uint8_t, kCapacity + 1> bytes{};  // index = position, [0] unused
    std::int64_t length = 0;                          // L; counts bytes beyond the capacity too

    std::int64_t ReadableEnd() const { return length < kCapacity ? length : kCapacity; }
    bool CanRead(std::int64_t pos) const { return pos >= 1 && pos <= ReadableEnd(); }
    // Unreadable positions give 0.
    std::uint8_t At(std::int64_t pos) const { return CanRead(pos) ? bytes[pos] : 0; }
    // Whether KISS's command byte (position 1: TNC port, high nibble, and command, low) says
    // a data frame from port 0, as the satellite's frames come; false for a frame without bytes.
    bool IsPortZeroData() const { return length >= 1 && bytes[1] == 0x00; }
    // Whether the byte at a readable position is a frame end: the closing one, or one of the
    // frame's bytes that reads as it (a record walk stops at either, as it always has).
    bool EndsAt(std::int64_t pos) const { return bytes[static_cast<std::size_t>(pos)] == kFend; }
    // The readable positions, position 1 first.
    std::span<const std::uint8_t> Readable() const {
        return {&bytes[1], static_cast<std::size_t>(ReadableEnd())};
    }
};

// A frame's readable bytes without its closing FEND, which belongs to the framing, not to the
// frame (`length`: the frame's bytes up to and with it; a frame longer than the buffer holds
// keeps all it has).
inline std::span<const std::uint8_t> WithoutFrameEnd(std::span<const std::uint8_t> readable,
                                                     std::int64_t length) {
    const std::size_t n = readable.size();
    if (n > 0 && static_cast<std::int64_t>(n) == length && readable[n - 1] == kFend)
        return readable.first(n - 1);
    return readable;
}

// Little-endian unsigned value of positions first..last; 0 when any of them cannot be read.
inline std::uint64_t ReadLittleEndian(const FrameBuffer& frame, std::int64_t first,
                                      std::int64_t last) {
    if (!frame.CanRead(first) || !frame.CanRead(last)) return 0;
    std::uint64_t value = 0;
    for (std::int64_t pos = last; pos >= first; --pos) value = (value << 8) | frame.bytes[pos];
    return value;
}

}  // namespace novarik
