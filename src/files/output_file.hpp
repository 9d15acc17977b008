// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "formatting/append_buffer.hpp"

namespace novarik {

// Every file this program writes is written through this: all of [data, data + size) to fd,
// at offset when it is not negative, going on after signals and short writes. Stops at the
// first failure.
struct WriteOutcome {
    std::size_t written = 0;
    int error = 0;  // the system's error number, or 0 (also when the system wrote nothing)
    bool ok = true;
    // The reason, for a message.
    std::string Reason() const { return error != 0 ? std::strerror(error) : "nothing written"; }
};
WriteOutcome WriteWhole(int fd, const void* data, std::size_t size, std::int64_t offset = -1);

// Writes blocks to their files on a thread of its own, in the order they were handed over,
// so that a run goes on decoding while the system copies its output. A few blocks at most
// wait at any time.
class BackgroundWriter {
  public:
    BackgroundWriter();
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // What a queued block reports back: the system's reason of a failed write (read only
    // after Drain), whether one failed, and how many bytes reached the file.
    struct Result {
        std::string* error;
        std::atomic<bool>* failed;
        std::atomic<std::uint64_t>* written;
    };
    // Queues the block for fd and returns an empty block to fill next. Once a write to fd has
    // failed, later blocks of the same result are dropped.
    ByteBlock Submit(int fd, ByteBlock block, Result result);
    // Returns when every queued block has been written.
    void Drain();

  private:
    struct Job;
    struct Shared;
    void Run();

    std::unique_ptr<Shared> shared_;
};

// A run's output file. Lines collect in memory and reach the file only when the run says
// the buffer ends on a boundary it may show (a whole line, a whole report entry), so a run
// cut short leaves complete lines behind. (A process killed inside write() is the exception:
// the kernel may stop copying at any page boundary of the file.) Without a file descriptor
// it only collects, which is what tests read.
class OutputFile : public AppendBuffer {
  public:
    OutputFile() = default;
    OutputFile(int fd, std::string path, BackgroundWriter* writer = nullptr)
        : fd_(fd), path_(std::move(path)), writer_(writer) {}
    // From now on, blocks are written on the writer's thread.
    void SetWriter(BackgroundWriter* writer) { writer_ = writer; }
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Writes out what has collected. Call only at a whole-line boundary: for a file of lines
    // (ExpectWholeLines), debug builds check it.
    void Flush();
    void ExpectWholeLines() {
#ifndef NDEBUG
        wholeLines_ = true;
#endif
    }
    // Flushes and closes; the system's reason of the first failed write, if any, stays.
    void Close();
    // Waits until everything handed over has been written (or has failed).
    void Drain();

    const std::string& Path() const { return path_; }
    // Read only after Close or Drain.
    const std::string& Error() const { return error_; }
    // A write has failed; may be read at any time.
    bool Failed() const { return failed_.load(std::memory_order_relaxed); }
    // Bytes handed over for writing, and bytes that reached the file.
    std::uint64_t Submitted() const { return submitted_; }
    std::uint64_t Written() const { return written_.load(std::memory_order_acquire); }

    // For a run that writes the file itself, at known offsets from several threads: the
    // descriptor, then what reached the file past its end, and the reason of a failed write.
    int Fd() const { return fd_; }
    void AddWritten(std::uint64_t n) {
        submitted_ += n;
        written_.fetch_add(n, std::memory_order_release);
    }
    void SetFailed(std::string reason) {
        error_ = std::move(reason);
        failed_.store(true, std::memory_order_relaxed);
    }

  private:
    int fd_ = -1;
    std::string path_;
    BackgroundWriter* writer_ = nullptr;
    std::string error_;
    std::atomic<bool> failed_{false};
    std::uint64_t submitted_ = 0;
    std::atomic<std::uint64_t> written_{0};
#ifndef NDEBUG
    bool wholeLines_ = false;
#endif
};

}  // namespace novarik
