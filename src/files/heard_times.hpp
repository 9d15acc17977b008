// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// When each frame of a live capture was heard: the system clock when its closing FEND came
// in, by the offset of the frame's first byte in the capture. Kept beside the capture, in
// CAPTURE.heard, one line a frame ("1234 2026-03-14T10:00:04.123Z"), so that a later import of
// the capture knows it too.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace novarik {

class HeardTimes {
  public:
    // Frames come in the order of their offsets.
    void Add(std::uint64_t offset, std::int64_t millis);
    std::optional<std::int64_t> At(std::uint64_t offset) const;
    // At, for a reader that asks in the order of the offsets (a live capture's decoding): the
    // times up to this offset are forgotten, so that a long burst keeps only its backlog's.
    std::optional<std::int64_t> Take(std::uint64_t offset);

  private:
    mutable std::mutex mutex_;  // a live capture adds while its import looks up
    std::deque<std::pair<std::uint64_t, std::int64_t>> times_;
};

// "CAPTURE.kss.heard".
std::string HeardTimesPath(const std::string& log);
// One line of the file, with its newline.
std::string HeardTimesLine(std::uint64_t offset, std::int64_t millis);

class HeardTimesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The times of a side file's text, read from `path` (for messages): whole lines only, NUL
// bytes at the end left out. A line that is not a time throws HeardTimesError.
std::shared_ptr<HeardTimes> ParseHeardTimes(std::string_view text, const std::string& path);

// The times kept beside a log; none when it has none. A file that cannot be read, or a line
// that is not a time, throws HeardTimesError ("<path>:<line>: <reason>").
std::shared_ptr<const HeardTimes> ReadHeardTimes(const std::string& log);

}  // namespace novarik
