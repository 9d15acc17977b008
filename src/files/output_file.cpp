// SPDX-License-Identifier: GPL-3.0-or-later
#include "files/output_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace novarik {

namespace {

// Writes collected output to file descriptors, either on the caller's thread or through a short
// queue served by one background thread. OutputFile::Flush hands its block to
// BackgroundWriter::Submit and gets another to fill; Run writes the queued block and reports
// through the pointers in Result. One mutex and one condition variable guard the queue, the spare
// blocks and the flags. The error text is settled only after Drain, so Close drains before it
// closes the descriptor.
constexpr std::size_t kMaxQueued = 4;

// Writes all of [data, data + size) or sets error; returns the bytes written.
std::size_t WriteAll(int fd, const char* data, std::size_t size, std::string& error) {
    if (!error.empty()) return 0;
    const WriteOutcome w = WriteWhole(fd, data, size);
    if (!w.ok) error = w.Reason();
    return w.written;
}

}  // namespace

WriteOutcome WriteWhole(int fd, const void* data, std::size_t size, std::int64_t offset) {
    const char* bytes = static_cast<const char*>(data);
    WriteOutcome out;
    while (out.written < size) {
        const std::size_t left = size - out.written;
        // With 10 bytes for offset 100, a first write of 4 leaves 6 to go at offset 104.
        const ssize_t n =
            offset < 0
                ? ::write(fd, bytes + out.written, left)
                : ::pwrite(fd, bytes + out.written, left,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(out.written)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so error stays 0 and Reason() says "nothing written".
            out.error = n < 0 ? errno : 0;
            out.ok = false;
            break;
        }
        out.written += static_cast<std::size_t>(n);
    }
    return out;
}

struct BackgroundWriter::Job {
    int fd;
    ByteBlock block;
    Result result;
};

struct BackgroundWriter::Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> queue;
    std::vector<ByteBlock> spare;
    bool busy = false;
    bool stop = false;
    std::thread thread;
};

BackgroundWriter::BackgroundWriter() : shared_(std::make_unique<Shared>()) {
    shared_->thread = std::thread([this] { Run(); });
}

BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->changed.notify_all();
    // Run returns only once the queue is empty, so blocks still waiting are written before the
    // join ends.
    shared_->thread.join();
}

ByteBlock BackgroundWriter::Submit(int fd, ByteBlock block, Result result) {
    std::unique_lock lock(shared_->mutex);
    // Holds the caller back while four blocks wait; a fifth may be with the writer, since Run
    // takes it off the queue first.
    shared_->changed.wait(lock, [this] { return shared_->queue.size() < kMaxQueued; });
    shared_->queue.push_back(Job{fd, std::move(block), result});
    ByteBlock next;
    if (!shared_->spare.empty()) {
        next = std::move(shared_->spare.back());
        shared_->spare.pop_back();
    }
    lock.unlock();
    shared_->changed.notify_all();
    return next;
}

void BackgroundWriter::Drain() {
    std::unique_lock lock(shared_->mutex);
    // An empty queue is not enough: the last block may be off it and still being written, which
    // busy shows.
    shared_->changed.wait(lock, [this] { return shared_->queue.empty() && !shared_->busy; });
}

void BackgroundWriter::Run() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.changed.wait(lock, [&s] { return s.stop || !s.queue.empty(); });
        if (s.queue.empty()) return;  // stopping, with nothing left to write
        Job job = std::move(s.queue.front());
        s.queue.pop_front();
        s.busy = true;
        // The write runs without the lock, on a copy of the error, so Submit can go on queueing
        // meanwhile. A copy that is not empty makes WriteAll skip the block.
        std::string error = *job.result.error;
        lock.unlock();
        const std::size_t done = WriteAll(job.fd, job.block.data.get(), job.block.size, error);
        job.result.written->fetch_add(done, std::memory_order_release);
        if (!error.empty()) job.result.failed->store(true, std::memory_order_relaxed);
        lock.lock();
        *job.result.error = std::move(error);
        job.block.size = 0;
        if (s.spare.size() < kMaxQueued) s.spare.push_back(std::move(job.block));
        // Cleared after the error is stored, under the same lock, so a caller back from Drain sees
        // the final text.
        s.busy = false;
        s.changed.notify_all();
    }
}

OutputFile::~OutputFile() {
    Close();
}

void OutputFile::Flush() {
    if (fd_ < 0 || block_.size == 0) return;
#ifndef NDEBUG
    assert(!wholeLines_ || block_.data[block_.size - 1] == '\n');
#endif
    submitted_ += block_.size;
    if (writer_ != nullptr) {
        // The writer keeps pointers to these members, so this object must outlive its queued
        // blocks; the destructor's Close waits for them.
        block_ = writer_->Submit(fd_, std::move(block_),
                                 BackgroundWriter::Result{&error_, &failed_, &written_});
        return;
    }
    const std::size_t done = WriteAll(fd_, block_.data.get(), block_.size, error_);
    written_.fetch_add(done, std::memory_order_release);
    if (!error_.empty()) failed_.store(true, std::memory_order_relaxed);
    block_.size = 0;
}

void OutputFile::Drain() {
    if (writer_ != nullptr) writer_->Drain();
}

void OutputFile::Close() {
    if (fd_ < 0) return;
    Flush();
    Drain();
    if (::close(fd_) != 0 && error_.empty()) {
        error_ = std::strerror(errno);
        failed_.store(true, std::memory_order_relaxed);
    }
    // Makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
}

}  // namespace novarik
