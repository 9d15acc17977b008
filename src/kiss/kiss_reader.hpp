// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kiss/frame_buffer.hpp"
#include "kiss/kiss_steps.hpp"

namespace novarik {

// Where the reader's bytes come from, one block at a time.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills up to size bytes; returns 0 at the end of the input or on a read error, or, for
    // a source that may grow, when nothing more has come for a moment.
    virtual std::size_t Read(std::uint8_t* dst, std::size_t size) = 0;
    // Whether more may come after Read returned 0 (a live capture still being received).
    virtual bool MayGrow() const { return false; }
};

// An open file descriptor; the source takes ownership and closes it.
class FileByteSource final : public ByteSource {
  public:
    explicit FileByteSource(int fd) : fd_(fd) {}
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    std::size_t Read(std::uint8_t* dst, std::size_t size) override;
    int Fd() const { return fd_; }
    // The system's reason for the read error that ended the input, empty if none.
    const std::string& Error() const { return error_; }

  private:
    int fd_;
    std::string error_;
};

class MemoryByteSource final : public ByteSource {
  public:
    explicit MemoryByteSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::size_t Read(std::uint8_t* dst, std::size_t size) override;

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Cuts a KISS byte stream into frames and undoes the byte stuffing.
class KissFrameReader {
  public:
    explicit KissFrameReader(ByteSource& source, std::size_t blockSize = 256 * 1024);
    // Reads bytes that stay where they are (a chunk of a log held by the caller) in place.
    explicit KissFrameReader(std::span<const std::uint8_t> bytes)
        : source_(nullptr), data_(bytes.data()), end_(bytes.size()), consumed_(bytes.size()) {}

    // Fills the frame buffer with the next frame; false when the input is exhausted.
    bool NextFrame(FrameBuffer& frame);

    // The same, but gives up after taking `budget` bytes without finishing a frame, so that a
    // caller can see to other things during a long stretch of noise; call again with the same
    // frame buffer to go on.
    // Waiting: a growing source has nothing more for the moment; call again later.
    enum class ReadResult { Frame, NoFrameYet, Waiting, End };
    [[gnu::always_inline]] ReadResult Next(FrameBuffer& frame, std::uint64_t budget = UINT64_MAX) {
        if (insideFrame_ && !escape_ && length_ == 0 && TakeWholeFrame(frame, budget))
            return ReadResult::Frame;
        return NextByStep(frame, budget);
    }

    // Goes on from a point of the stream where the state is known: after a FEND (inside a
    // frame, nothing of it read yet) or before the first one (outside).
    void Resume(bool insideFrame, bool escape) {
        insideFrame_ = insideFrame;
        length_ = 0;
        escape_ = escape;
    }

    // Bytes taken from the source so far.
    std::uint64_t BytesConsumed() const { return consumed_ - (end_ - pos_); }
    // Where the frame last delivered starts in the input: the offset of its first byte (the
    // KISS command byte), just after its opening FEND.
    std::uint64_t FrameOffset() const { return frameOffset_; }
    // The last frame given ended with the input, not with a FEND: it is cut short.
    bool FrameCutShort() const { return cutShort_; }

  private:
    // Nearly every frame is plain bytes up to its closing FEND, all in the block: taken in one
    // step, inline, as the steps would take it (empty frames before it skipped, and only when
    // the bytes up to its FEND stay within the budget).
    [[gnu::always_inline]] bool TakeWholeFrame(FrameBuffer& frame, std::uint64_t budget) {
        std::size_t first = pos_;
        while (first < end_ && data_[first] == kFend) ++first;
        const std::size_t run = kiss_steps::PlainRunEnd(data_, first, end_);
        if (run == first || run == end_ || data_[run] != kFend || run - pos_ >= budget)
            return false;
        const std::size_t n = run - first;
        frameOffset_ = consumed_ - (end_ - first);
        // Sixteen bytes at a time where the block and the buffer have them: beyond the frame's
        // FEND the buffer holds no frame's bytes (a short frame is a few such steps, where a
        // call to memcpy costs more).
        constexpr std::size_t kStep = 16;
        if (first + n + kStep <= end_ &&
            n + kStep <= static_cast<std::size_t>(FrameBuffer::kCapacity)) {
            for (std::size_t i = 0; i < n; i += kStep)
                std::memcpy(&frame.bytes[1 + i], data_ + first + i, kStep);
        } else {
            std::memcpy(&frame.bytes[1], data_ + first,
                        std::min(n, static_cast<std::size_t>(FrameBuffer::kCapacity)));
        }
        const auto length = static_cast<std::int64_t>(n) + 1;
        if (length <= FrameBuffer::kCapacity) frame.bytes[length] = kFend;
        frame.length = length;
        pos_ = run + 1;
        return true;
    }
    ReadResult NextByStep(FrameBuffer& frame, std::uint64_t budget);
    bool Refill();

    ByteSource* source_;  // none when the bytes are all in place
    std::vector<std::uint8_t> block_;
    const std::uint8_t* data_ = nullptr;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;
    bool insideFrame_ = false;
    bool cutShort_ = false;
    std::int64_t length_ = 0;  // of the frame being read
    bool escape_ = false;      // carried from frame to frame
    std::uint64_t frameOffset_ = 0;
};

}  // namespace novarik
