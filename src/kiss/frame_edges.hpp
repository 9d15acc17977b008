// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Where frames begin and end in a KISS stream as its bytes come, the stuffing left as it is:
// for whatever keeps or counts a stream's frames as they arrive (a capture, a link's status).
// A frame begins at its first byte after a FEND and ends at the FEND after it; FENDs between
// frames end nothing. The frame reader (kiss_reader) cuts the same frames from the same bytes.

#include <string.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "kiss/frame_buffer.hpp"

namespace novarik {

class KissFrameEdges {
  public:
    // The byte that ends a frame: written to close one cut short, or to open the next.
    static constexpr std::uint8_t kFrameEnd[] = {kFend};

    // Takes the stream's next bytes (`offset`: the stream offset of the first of them);
    // `ended(start)` hears each frame that ends among them, with the offset of its first byte.
    // Returns how many ended.
    template <typename Ended>
    std::uint64_t Take(std::span<const std::uint8_t> bytes, std::uint64_t offset, Ended&& ended) {
        std::uint64_t frames = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == kFend) {
                if (!between_) {
                    ended(start_);
                    ++frames;
                }
                between_ = true;
            } else if (between_) {
                between_ = false;
                start_ = offset + i;
            }
        }
        return frames;
    }
    std::uint64_t Take(std::span<const std::uint8_t> bytes) {
        return Take(bytes, 0, [](std::uint64_t) {});
    }

    // The stream is between frames (nothing came yet, or the last byte ended one).
    bool BetweenFrames() const { return between_; }
    // A new stream (a new connection, a new capture) begins between frames.
    void Reset() { between_ = true; }

    // How many of `bytes` the frame being received takes up to its end, its closing FEND
    // included; none when it does not end among them.
    static std::optional<std::size_t> ThroughFrameEnd(std::span<const std::uint8_t> bytes) {
        return AfterFrameEnd(bytes, 0);
    }
    // The same searched from `from` on: the place just after the first FEND there (memchr, for
    // the chunks of a large log).
    static std::optional<std::size_t> AfterFrameEnd(std::span<const std::uint8_t> bytes,
                                                    std::size_t from) {
        if (from >= bytes.size()) return std::nullopt;
        const void* end = std::memchr(bytes.data() + from, kFend, bytes.size() - from);
        if (end == nullptr) return std::nullopt;
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - bytes.data()) + 1;
    }
    // The place just after the last FEND of bytes, if they hold one.
    static std::optional<std::size_t> AfterLastFrameEnd(std::span<const std::uint8_t> bytes) {
        const void* last = ::memrchr(bytes.data(), kFend, bytes.size());
        if (last == nullptr) return std::nullopt;
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(last) - bytes.data()) + 1;
    }
    // Whether bytes begin with a frame's end (and so open the next frame themselves).
    static bool StartsWithFrameEnd(std::span<const std::uint8_t> bytes) {
        return !bytes.empty() && bytes.front() == kFend;
    }

  private:
    bool between_ = true;
    std::uint64_t start_ = 0;
};

}  // namespace novarik
