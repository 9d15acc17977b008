// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/capture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files/output_file.hpp"
#include "formatting/date_text.hpp"

namespace novarik {

namespace {

// How long the decoder waits for bytes before it sees to its files and its host.
constexpr auto kReadWait = std::chrono::milliseconds(10);

std::int64_t SecondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

CaptureStream::~CaptureStream() {
    ::close(fd_);
}

void CaptureStream::Written(std::size_t n) {
    {
        std::lock_guard lock(mutex_);
        written_ += n;
    }
    arrived_.notify_all();
}

void CaptureStream::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    arrived_.notify_all();
}

std::size_t CaptureStream::Read(std::uint8_t* dst, std::size_t size) {
    std::uint64_t at = 0, have = 0;
    {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, kReadWait, [this] { return closed_ || read_ < written_; });
        at = read_;
        have = written_ - read_;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, have));
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd_, dst + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::lock_guard lock(mutex_);
    read_ += got;
    // A capture that can no longer be read back ends here rather than waiting for ever.
    if (got < want) closed_ = true, written_ = read_;
    return got;
}

bool CaptureStream::MayGrow() const {
    std::lock_guard lock(mutex_);
    return !closed_ || read_ < written_;
}

std::string CaptureFileName(const std::string& station, std::chrono::system_clock::time_point t) {
    std::string safe;
    for (char c : station) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Anything else could make a path or cut the name short at its first ".".
        safe.push_back(plain ? c : '_');
    }
    if (safe.empty()) safe = "capture";
    const DateTime d = UnixSecondsToDate(static_cast<std::uint32_t>(SecondsOf(t)));
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "-%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(d.year),
                  d.month, d.day, d.hour, d.minute, d.second);
    return safe + stamp + ".kss";
}

LiveCapture::LiveCapture(CaptureOptions options) : options_(std::move(options)) {}

LiveCapture::~LiveCapture() {
    Stop();
}

std::chrono::system_clock::time_point LiveCapture::Now() const {
    return options_.now ? options_.now() : std::chrono::system_clock::now();
}

void LiveCapture::Open(const Held& lock, std::chrono::system_clock::time_point now) {
    CheckHeld(lock);
    const std::string base = options_.directory + "/" + CaptureFileName(options_.station, now);
    // Never an existing file, never through a link: a new file or a new name.
    for (int n = 1; n < 100 && fd_ < 0; ++n) {
        std::string path = base;
        if (n > 1) path.insert(path.size() - 4, "-" + std::to_string(n));
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC;
        fd_ = ::open(path.c_str(), kFlags, 0666);
        if (fd_ < 0 && errno != EEXIST) {
            error_ = path + ": " + std::strerror(errno);
            stopped_ = true;
            return;
        }
        if (fd_ < 0) continue;
        // Its side file is as new as the capture, or the capture takes the next name.
        const std::string heard = HeardTimesPath(path);
        heardFd_ = ::open(heard.c_str(), kFlags, 0666);
        if (heardFd_ < 0) {
            const int e = errno;
            ::close(fd_);
            ::unlink(path.c_str());
            fd_ = -1;
            if (e == EEXIST) continue;
            error_ = heard + ": " + std::strerror(e);
            stopped_ = true;
            return;
        }
        path_ = path;
    }
    if (fd_ < 0) {
        error_ = base + ": no free name for a capture";
        stopped_ = true;
        return;
    }
    // The decoder reads the capture back through a descriptor of its own.
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (reader < 0) {
        error_ = path_ + ": " + std::strerror(errno);
        ::close(fd_);
        ::close(heardFd_);
        fd_ = heardFd_ = -1;
        stopped_ = true;
        return;
    }
    opened_ = now;
    edges_.Reset();
    endDue_ = false;
    size_ = 0;
    stream_ = std::make_shared<CaptureStream>(reader);
    heard_ = options_.keepHeard ? std::make_shared<HeardTimes>() : nullptr;
    ready_.push_back(Capture{path_, stream_, heard_});
    changed_.notify_all();
}

void LiveCapture::CloseCurrent(const Held& lock) {
    CheckHeld(lock);
    if (fd_ < 0) return;
    shareFend_ = edges_.BetweenFrames();
    if (::close(fd_) != 0 && error_.empty()) error_ = path_ + ": " + std::strerror(errno);
    if (::close(heardFd_) != 0 && error_.empty())
        error_ = HeardTimesPath(path_) + ": " + std::strerror(errno);
    fd_ = heardFd_ = -1;
    heard_.reset();
    stream_->Close();
    stream_.reset();
}

void LiveCapture::Write(const Held& lock, std::span<const std::uint8_t> bytes) {
    CheckHeld(lock);
    // A frame is heard when its closing FEND comes: its time is known before the decoder can
    // read the frame.
    std::string lines;
    const std::int64_t millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
    edges_.Take(bytes, size_, [&](std::uint64_t start) {
        lines += HeardTimesLine(start, millis);
        if (heard_) heard_->Add(start, millis);
    });
    const WriteOutcome w = WriteWhole(fd_, bytes.data(), bytes.size());
    size_ += w.written;
    // The decoder gets only what the file holds, so that the two stay equal.
    if (w.written > 0) stream_->Written(w.written);
    const WriteOutcome h =
        w.ok && !lines.empty() ? WriteWhole(heardFd_, lines.data(), lines.size()) : w;
    if (!w.ok || !h.ok) {
        error_ = (w.ok ? HeardTimesPath(path_) : path_) + ": " + (w.ok ? h : w).Reason();
        CloseCurrent(lock);
        stopped_ = true;
        changed_.notify_all();
        return;
    }
}

bool LiveCapture::DueToEnd(const Held& lock, std::chrono::system_clock::time_point now) const {
    CheckHeld(lock);
    return now - lastByte_ > options_.quiet || SecondsOf(now) / 86400 != SecondsOf(opened_) / 86400;
}

void LiveCapture::OnBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    Held lock(mutex_);
    if (stopped_) return;
    const auto now = Now();
    if (fd_ >= 0 && (endDue_ || DueToEnd(lock, now))) {
        if (!edges_.BetweenFrames()) {
            // Inside a frame: the old capture takes the bytes up to its end and ends there.
            const std::optional<std::size_t> head = KissFrameEdges::ThroughFrameEnd(bytes);
            if (!head) {
                endDue_ = true;
                lastByte_ = now;
                Write(lock, bytes);
                return;
            }
            lastByte_ = now;
            Write(lock, bytes.first(*head));
            bytes = bytes.subspan(*head);
        }
        if (fd_ >= 0) CloseCurrent(lock);
        if (bytes.empty() || stopped_) return;
    }
    if (fd_ < 0) {
        Open(lock, now);
        if (fd_ < 0) return;
        // A sender that puts one FEND between frames ends the last capture on the FEND that
        // also opens this frame: the new capture starts with it too.
        if (shareFend_ && !KissFrameEdges::StartsWithFrameEnd(bytes))
            Write(lock, KissFrameEdges::kFrameEnd);
        shareFend_ = false;
    }
    lastByte_ = now;
    Write(lock, bytes);
}

void LiveCapture::OnConnected() {
    Held lock(mutex_);
    if (fd_ < 0 || stopped_ || edges_.BetweenFrames()) return;
    Write(lock, KissFrameEdges::kFrameEnd);
}

void LiveCapture::Tick() {
    Held lock(mutex_);
    if (fd_ < 0) return;
    // Inside a frame the capture waits for the frame's FEND (OnBytes ends it there).
    if (edges_.BetweenFrames() && DueToEnd(lock, Now())) CloseCurrent(lock);
}

void LiveCapture::Stop() {
    Held lock(mutex_);
    CloseCurrent(lock);
    stopped_ = true;
    changed_.notify_all();
}

std::optional<Capture> LiveCapture::Next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return stopped_ || !ready_.empty(); });
    if (ready_.empty()) return std::nullopt;
    Capture c = std::move(ready_.front());
    ready_.pop_front();
    return c;
}

bool LiveCapture::Stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_ && ready_.empty();
}

std::string LiveCapture::Error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace novarik
