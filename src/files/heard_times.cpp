// SPDX-License-Identifier: GPL-3.0-or-later
#include "files/heard_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "formatting/date_text.hpp"

namespace novarik {

// Pairs log offsets with times in milliseconds, in memory and as a text file next to the log.
// ReadHeardTimes loads that file, and ParseHeardTimes checks it line by line and fills the list
// through Add. Offsets must be added in growing order, which Add does not check: At does a binary
// search and Take works from the front. Each of these three holds the mutex while it touches the
// list.
void HeardTimes::Add(std::uint64_t offset, std::int64_t millis) {
    std::lock_guard lock(mutex_);
    times_.emplace_back(offset, millis);
}

std::optional<std::int64_t> HeardTimes::At(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    const auto it = std::lower_bound(times_.begin(), times_.end(), offset,
                                     [](const std::pair<std::uint64_t, std::int64_t>& t,
                                        std::uint64_t o) { return t.first < o; });
    // lower_bound gives the first entry at or after the offset, so an exact match is still to be
    // checked: with entries at 0 and 100, asking for 50 lands on 100 and returns nothing.
    if (it == times_.end() || it->first != offset) return std::nullopt;
    return it->second;
}

// For callers that ask in growing order, since it discards what it passes. With entries at 0, 100
// and 200, Take(100) drops 0, returns and removes 100 and leaves 200; a later Take(0) finds
// nothing.
std::optional<std::int64_t> HeardTimes::Take(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    while (!times_.empty() && times_.front().first < offset) times_.pop_front();
    if (times_.empty() || times_.front().first != offset) return std::nullopt;
    const std::int64_t millis = times_.front().second;
    times_.pop_front();
    return millis;
}

std::string HeardTimesPath(const std::string& log) {
    return log + ".heard";
}

std::string HeardTimesLine(std::uint64_t offset, std::int64_t millis) {
    return std::to_string(offset) + " " + IsoTimeMillis(millis) + "\n";
}

std::shared_ptr<HeardTimes> ParseHeardTimes(std::string_view text, const std::string& path) {
    // A capture killed while it wrote leaves a torn last line, or blocks of NUL bytes the file
    // system gave it: the whole lines before count.
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    auto times = std::make_shared<HeardTimes>();
    std::uint64_t previous = 0;
    std::size_t n = 1;
    for (std::size_t at = 0; at < text.size(); ++n) {
        const std::size_t eol = text.find('\n', at);
        const bool whole = eol != std::string_view::npos;
        const std::string_view line = text.substr(at, whole ? eol - at : text.size() - at);
        at = whole ? eol + 1 : text.size();
        const std::size_t space = line.find(' ');
        std::uint64_t offset = 0;
        std::int64_t millis = 0;
        const char* end = line.data() + (space == std::string::npos ? line.size() : space);
        const auto [p, ec] = std::from_chars(line.data(), end, offset);
        // p == end refuses digits followed by something else: for "12x ..." from_chars succeeds
        // but stops at the x.
        const bool good = space != std::string::npos && ec == std::errc() && p == end &&
                          ParseIsoTimeMillis(line.substr(space + 1), millis);
        // Even a last line that reads as a time may be cut short ("...04.1"): only whole lines
        // are taken.
        if (!whole) break;
        if (!good)
            throw HeardTimesError(path + ":" + std::to_string(n) +
                                  ": not \"OFFSET YYYY-MM-DDTHH:MM:SS.mmmZ\"");
        // The first line is exempt because previous starts at 0 and an offset of 0 is valid there.
        // Equal offsets are refused too.
        if (n > 1 && offset <= previous)
            throw HeardTimesError(path + ":" + std::to_string(n) +
                                  ": the offsets do not grow from line to line");
        previous = offset;
        times->Add(offset, millis);
    }
    return times;
}

std::shared_ptr<const HeardTimes> ReadHeardTimes(const std::string& log) {
    const std::string path = HeardTimesPath(log);
    // Only a regular file of its own; a link is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A log without such a file is no error: the caller gets a null pointer, whereas an empty
        // file gives an empty list.
        if (errno == ENOENT) return nullptr;
        if (errno == ELOOP)
            throw HeardTimesError(path +
                                  ": is a symbolic link, which is not followed; put a copy of "
                                  "the file it points to in its place");
        throw HeardTimesError(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    // Checks the open descriptor, not the path, so the file checked is the one read. O_NONBLOCK
    // lets the open of a FIFO return without waiting for a writer, so that it is refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw HeardTimesError(path + ": is not a regular file");
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may change errno.
            const int error = errno;
            ::close(fd);
            throw HeardTimesError(path + ": " + std::strerror(error));
        }
        text.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ParseHeardTimes(text, path);
}

}  // namespace novarik
