// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Live bytes into capture logs: every byte is appended to STATION-YYYYMMDD-HHMMSS.kss at once,
// one capture per pass, and each capture is handed to the decoder while it grows, so that
// what a live session writes equals what decoding the finished capture would.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "files/heard_times.hpp"
#include "kiss/frame_edges.hpp"
#include "kiss/kiss_reader.hpp"
#include "protocol/records.hpp"

namespace novarik {

// The bytes of one capture on their way to the decoder, read back from the capture file
// itself: however far the decoder falls behind, the backlog waits on disk, not in memory.
class CaptureStream final : public ByteSource {
  public:
    // Takes ownership of fd, open for reading on the capture.
    explicit CaptureStream(int fd) : fd_(fd) {}
    ~CaptureStream() override;
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // n more bytes are in the file.
    void Written(std::size_t n);
    // No more bytes will come; the decoder reads what is left, then the end.
    void Close();

    // Waits a moment for bytes when there are none.
    std::size_t Read(std::uint8_t* dst, std::size_t size) override;
    bool MayGrow() const override;

  private:
    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t written_ = 0;
    std::uint64_t read_ = 0;
    bool closed_ = false;
};

struct CaptureOptions {
    std::string station;
    std::string directory = ".";
    // A capture ends when nothing has come for this long (one capture per pass), and at
    // midnight UTC; always between two frames, so a frame is never cut in two.
    std::chrono::seconds quiet{20 * 60};
    // Whether the times frames were heard are also kept for a consumer that takes them as it
    // decodes (the archive); without one only the side file has them.
    bool keepHeard = true;
    // The time, for tests; the system's clock otherwise.
    std::function<std::chrono::system_clock::time_point()> now;
};

struct Capture {
    std::string path;
    std::shared_ptr<CaptureStream> stream;
    // When each of its frames came in, as its side file keeps them (null unless keepHeard).
    std::shared_ptr<HeardTimes> heard;
};

class LiveCapture {
  public:
    explicit LiveCapture(CaptureOptions options);
    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    // From the live source's thread.
    void OnBytes(std::span<const std::uint8_t> bytes);
    // A new connection: a frame cut off by the last one must not run into the next.
    void OnConnected();

    // Ends the capture when it has been quiet long enough or a new UTC day has begun.
    void Tick();
    // Ends the current capture and takes no more bytes.
    void Stop();
    // Waits up to `wait` for the next capture to begin; none when stopped or nothing came.
    std::optional<Capture> Next(std::chrono::milliseconds wait);
    bool Stopped() const;
    // Why a capture could not be written ("<path>: <reason>"), empty if it could.
    std::string Error() const;

  private:
    std::chrono::system_clock::time_point Now() const;
    // These run with the mutex held: the caller shows its lock, and debug builds check it.
    using Held = std::unique_lock<std::mutex>;
    void CheckHeld(const Held& lock) const {
        assert(lock.owns_lock() && lock.mutex() == &mutex_);
        (void)lock;
    }
    void Open(const Held& lock, std::chrono::system_clock::time_point now);
    void CloseCurrent(const Held& lock);
    void Write(const Held& lock, std::span<const std::uint8_t> bytes);
    bool DueToEnd(const Held& lock, std::chrono::system_clock::time_point now) const;

    CaptureOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int fd_ = -1;
    int heardFd_ = -1;  // the side file of reception times
    std::string path_;
    std::uint64_t size_ = 0;  // bytes in the capture
    std::shared_ptr<HeardTimes> heard_;
    std::shared_ptr<CaptureStream> stream_;
    std::deque<Capture> ready_;
    std::chrono::system_clock::time_point opened_, lastByte_;
    KissFrameEdges edges_;     // between frames: the capture may end, a new one begin
    bool endDue_ = false;      // quiet time or midnight came inside a frame
    // The last capture ended on a FEND that the next one's first frame may share.
    bool shareFend_ = false;
    bool stopped_ = false;
    std::string error_;
};

// Counts a live session's frames as the archive and an import count them (a TNC also passes on
// frames that are no records or beacons, which are not counted), for its status line.
class FrameCounter final : public RecordSink {
  public:
    void OnFrame(const FrameRecord& f) override {
        if (CountedAsFrame(f)) count_.fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> count_{0};
};

// "DL0ABC-20260314-100004.kss": the station's name made safe for a file name.
std::string CaptureFileName(const std::string& station, std::chrono::system_clock::time_point t);

}  // namespace novarik
