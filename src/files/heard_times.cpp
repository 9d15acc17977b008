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

namespace {

// A line is an offset and a time, some 40 bytes: one far longer is no such line, and is refused
// before it is held.
constexpr std::size_t kMostLine = 4096;

// The lines of a side file as its bytes come, each taken once whole; a last line without its
// line feed (a capture killed while it wrote) is left out, and so are NUL bytes at the end,
// however many, which a file system gives a file torn by a crash.
class HeardLines {
  public:
    explicit HeardLines(const std::string& path) : path_(path) {}

    void Feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t eol = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, eol);
            if (pending_.size() + piece.size() <= kMostLine) {
                pending_.append(piece);
            } else if (piece.find_first_not_of('\0') == std::string_view::npos &&
                       pending_.find_first_not_of('\0') == std::string::npos) {
                nuls_ = true;  // a run of NULs: kept short, judged by what follows it
            } else {
                throw HeardTimesError(path_ + ":" + std::to_string(n_) + ": a line longer than " +
                                      std::to_string(kMostLine) + " bytes");
            }
            if (eol == std::string_view::npos) return;
            Line();
            bytes.remove_prefix(eol + 1);
        }
    }

    std::shared_ptr<HeardTimes> Finish() { return std::move(times_); }

  private:
    void Line() {
        const std::string_view line = pending_;
        const std::size_t space = line.find(' ');
        std::uint64_t offset = 0;
        std::int64_t millis = 0;
        const char* end = line.data() + (space == std::string::npos ? line.size() : space);
        const auto [p, ec] = std::from_chars(line.data(), end, offset);
        const bool good = !nuls_ && space != std::string::npos && ec == std::errc() &&
                          p == end && ParseIsoTimeMillis(line.substr(space + 1), millis);
        if (!good)
            throw HeardTimesError(path_ + ":" + std::to_string(n_) +
                                  ": not \"OFFSET YYYY-MM-DDTHH:MM:SS.mmmZ\"");
        if (n_ > 1 && offset <= previous_)
            throw HeardTimesError(path_ + ":" + std::to_string(n_) +
                                  ": the offsets do not grow from line to line");
        previous_ = offset;
        times_->Add(offset, millis);
        pending_.clear();
        nuls_ = false;
        ++n_;
    }

    const std::string& path_;
    std::string pending_;
    bool nuls_ = false;
    std::size_t n_ = 1;
    std::uint64_t previous_ = 0;
    std::shared_ptr<HeardTimes> times_ = std::make_shared<HeardTimes>();
};

}  // namespace

std::shared_ptr<HeardTimes> ParseHeardTimes(std::string_view text, const std::string& path) {
    HeardLines lines(path);
    lines.Feed(text);
    return lines.Finish();
}

std::shared_ptr<const HeardTimes> ReadHeardTimes(const std::string& log) {
    const std::string path = HeardTimesPath(log);
    // Only a regular file of its own; a link is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        if (errno == ELOOP)
            throw HeardTimesError(path +
                                  ": is a symbolic link, which is not followed; put a copy of "
                                  "the file it points to in its place");
        throw HeardTimesError(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw HeardTimesError(path + ": is not a regular file");
    }
    // Read a block at a time: what is held is the times, never the file.
    HeardLines lines(path);
    char buf[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            throw HeardTimesError(path + ": " + std::strerror(error));
        }
        try {
            lines.Feed(std::string_view(buf, static_cast<std::size_t>(got)));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    return lines.Finish();
}

}  // namespace novarik
