#include "files/heard_times.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "formatting/date_text.hpp"

namespace novarik {

void HeardTimes::Add(std::uint64_t offset, std::int64_t millis) {
    std::lock_guard lock(mutex_);
    times_.emplace_back(offset, millis);
}

std::optional<std::int64_t> HeardTimes::At(std::uint64_t offset) const {
    std::lock_guard lock(mutex_);
    const auto it = std::lower_bound(times_.begin(), times_.end(), offset,
                                     [](const std::pair<std::uint64_t, std::int64_t>& t,
                                        std::uint64_t o) { return t.first < o; });
    if (it == times_.end() || it->first != offset) return std::nullopt;
    return it->second;
}

std::string HeardTimesPath(const std::string& log) {
    return log + ".heard";
}

std::string HeardTimesLine(std::uint64_t offset, std::int64_t millis) {
    return std::to_string(offset) + " " + IsoTimeMillis(millis) + "\n";
}

std::shared_ptr<const HeardTimes> ReadHeardTimes(const std::string& log) {
    const std::string path = HeardTimesPath(log);
    // Only a regular file of its own; a link is not followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        throw HeardTimesError(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) throw HeardTimesError(path + ": is not a regular file");
    std::ifstream in(path);
    if (!in) throw HeardTimesError(path + ": " + std::strerror(errno));
    auto times = std::make_shared<HeardTimes>();
    std::string line;
    std::uint64_t previous = 0;
    for (std::size_t n = 1; std::getline(in, line); ++n) {
        const std::size_t space = line.find(' ');
        std::uint64_t offset = 0;
        std::int64_t millis = 0;
        const char* end = line.data() + (space == std::string::npos ? line.size() : space);
        const auto [p, ec] = std::from_chars(line.data(), end, offset);
        if (space == std::string::npos || ec != std::errc() || p != end ||
            !ParseIsoTimeMillis(std::string_view(line).substr(space + 1), millis))
            throw HeardTimesError(path + ":" + std::to_string(n) +
                                  ": not \"OFFSET YYYY-MM-DDTHH:MM:SS.mmmZ\"");
        if (n > 1 && offset <= previous)
            throw HeardTimesError(path + ":" + std::to_string(n) +
                                  ": the offsets do not grow from line to line");
        previous = offset;
        times->Add(offset, millis);
    }
    if (in.bad()) throw HeardTimesError(path + ": " + std::strerror(errno));
    return times;
}

}  // namespace novarik
