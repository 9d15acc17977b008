// SPDX-License-Identifier: GPL-3.0-or-later
#include "kiss/kiss_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kiss/kiss_steps.hpp"

namespace novarik {

// Supplies bytes from a descriptor or from memory and cuts them into KISS frames. Refill loads a
// block, and NextByStep goes through it in plain runs or single bytes, keeping its state in
// members so that a frame may span blocks and calls. The part already read lies in the caller's
// FrameBuffer, so the same one must be passed until the frame is delivered.
FileByteSource::~FileByteSource() {
    if (fd_ >= 0) ::close(fd_);
}

std::size_t FileByteSource::Read(std::uint8_t* dst, std::size_t size) {
    if (fd_ < 0 || !error_.empty()) return 0;
    for (;;) {
        ssize_t n = ::read(fd_, dst, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // The stored reason also ends the source: later calls return 0 at the check above.
        error_ = std::strerror(errno);
        return 0;
    }
}

std::size_t MemoryByteSource::Read(std::uint8_t* dst, std::size_t size) {
    std::size_t n = std::min(size, bytes_.size() - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, dst);
    pos_ += n;
    return n;
}

// A block of 0 bytes would make reads return 0, which looks like the end of the input, hence at
// least 1.
KissFrameReader::KissFrameReader(ByteSource& source, std::size_t blockSize)
    : source_(&source), block_(std::max<std::size_t>(blockSize, 1)), data_(block_.data()) {}

// Call it only when pos_ has reached end_, since the block is overwritten.
bool KissFrameReader::Refill() {
    if (source_ == nullptr) return false;
    end_ = source_->Read(block_.data(), block_.size());
    pos_ = 0;
    consumed_ += end_;
    return end_ > 0;
}

bool KissFrameReader::NextFrame(FrameBuffer& frame) {
    ReadResult result;
    // Waiting is retried too, so with a growing source this returns only at a frame or the end.
    while ((result = Next(frame)) == ReadResult::NoFrameYet || result == ReadResult::Waiting) {
    }
    return result == ReadResult::Frame;
}

KissFrameReader::ReadResult KissFrameReader::NextByStep(FrameBuffer& frame, std::uint64_t budget) {
    const std::uint64_t start = BytesConsumed();
    std::int64_t& length = length_;
    for (;;) {
        if (BytesConsumed() - start >= budget) return ReadResult::NoFrameYet;
        if (pos_ == end_ && !Refill()) {
            if (source_ != nullptr && source_->MayGrow()) return ReadResult::Waiting;
            // End of input inside a frame: the frame holds exactly what was received.
            if (insideFrame_ && length > 0) {
                frame.length = length;
                // With the length cleared, the next call at the end of the input answers End
                // instead of giving this frame again.
                length = 0;
                cutShort_ = true;
                return ReadResult::Frame;
            }
            return ReadResult::End;
        }
        if (!insideFrame_) {
            const auto* fend =
                static_cast<const std::uint8_t*>(std::memchr(data_ + pos_, kFend, end_ - pos_));
            // Without a FEND the rest of the block is dropped. Once one is found, insideFrame_
            // stays set, as each closing FEND also opens the next frame.
            pos_ = fend == nullptr ? end_ : static_cast<std::size_t>(fend - data_) + 1;
            insideFrame_ = fend != nullptr;
            continue;
        }
        if (!escape_) {
            // Plain data bytes, the bulk of a frame, go across in one copy.
            const std::size_t run = kiss_steps::PlainRunEnd(data_, pos_, end_);
            if (run > pos_) {
                if (length == 0) frameOffset_ = BytesConsumed();
                kiss_steps::TakePlainRun(data_ + pos_, run - pos_, length, frame,
                                         FrameBuffer::kCapacity);
                pos_ = run;
                continue;
            }
        }
        const std::uint8_t b = data_[pos_++];
        if (b == kFend && length == 0) continue;  // empty frame: this FEND opens the next
        // pos_ has already moved past b, hence the 1 taken off.
        if (length == 0) frameOffset_ = BytesConsumed() - 1;
        if (kiss_steps::TakeByte(b, length, escape_, frame, FrameBuffer::kCapacity)) {
            frame.length = length;
            length = 0;
            return ReadResult::Frame;
        }
    }
}

}  // namespace novarik
