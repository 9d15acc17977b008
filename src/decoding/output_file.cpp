/*
 * Writes collected output to a file descriptor, either directly or through one background thread
 * shared by several files. OutputFile fills a block, and Flush stamps it with its file offset and
 * passes it on; with a BackgroundWriter, Submit queues it and hands back an empty block to
 * continue in. A single worker takes jobs in order, so each file's blocks are written in the order
 * they were flushed. The first failure is kept in the file's error text and stops its later
 * writes.
 */
#include "decoding/output_file.hpp"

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

constexpr std::size_t kMaxQueued = 4;

constexpr std::uint64_t kPage = 4096;

// Writes all of [data, data + size) or sets error.
void WriteAll(int fd, const char* data, std::size_t size, std::string& error) {
    std::size_t done = 0;
    // A call that arrives with error already set writes nothing. Short writes continue from done,
    // and a result of 0 counts as a failure, since retrying it could loop forever.
    while (done < size && error.empty()) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

// A process killed inside write() leaves what the kernel had copied so far, which ends at a
// page boundary of the file. So units go out in pieces that end at a unit's end and stay
// within one page; only a unit that itself crosses a boundary is written across it, alone.
void WriteUnits(int fd, const WriteBlock& block, std::string& error) {
    const std::string_view data(block.data.get(), block.size);
    const std::string_view unitEnd = block.unitEnd;
    std::size_t pos = 0;
    while (pos < data.size() && error.empty()) {
        // Bytes left before the next page boundary: at file offset 4000 this is 96, and exactly on
        // a boundary it is a full 4096.
        const std::size_t room = static_cast<std::size_t>(kPage - (block.fileOffset + pos) % kPage);
        std::size_t end = data.size();
        if (!unitEnd.empty() && data.size() - pos > room) {
            const std::string_view rest = data.substr(pos);
            std::size_t unit = rest.substr(0, room).rfind(unitEnd);
            // No unit ends within the page, so look for the first end beyond it. With room 96 and
            // a two-byte unitEnd the search starts at 95, where a match would end at 97. If there
            // is none, the rest goes out in one piece.
            if (unit == std::string_view::npos)
                unit = rest.find(unitEnd, room >= unitEnd.size() ? room - unitEnd.size() + 1 : 0);
            if (unit != std::string_view::npos) end = pos + unit + unitEnd.size();
        }
        WriteAll(fd, data.data() + pos, end - pos, error);
        pos = end;
    }
}

}  // namespace

struct BackgroundWriter::Job {
    int fd;
    WriteBlock block;
    // Points at the owning file's error text, so that file must outlive the job; Close ensures
    // this by draining.
    std::string* error;
};

struct BackgroundWriter::Shared {
    std::mutex mutex;
    // One condition serves new work, queue space, idleness and stopping, hence notify_all
    // throughout.
    std::condition_variable changed;
    std::deque<Job> queue;
    std::vector<WriteBlock> spare;
    // Set while a job is off the queue but still being written; without it Drain could return too
    // early.
    bool busy = false;
    bool stop = false;
    std::thread thread;
};

BackgroundWriter::BackgroundWriter() : shared_(std::make_unique<Shared>()) {
    shared_->thread = std::thread([this] { Run(); });
}

// The worker leaves only once the queue is empty, so blocks already submitted are still written
// before join returns.
BackgroundWriter::~BackgroundWriter() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stop = true;
    }
    shared_->changed.notify_all();
    shared_->thread.join();
}

// Waits while kMaxQueued blocks are queued, which bounds memory when the disk is slow. The
// returned block is a recycled buffer of size 0, or a new one without memory that Grow will fill.
WriteBlock BackgroundWriter::Submit(int fd, WriteBlock block, std::string* error) {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [this] { return shared_->queue.size() < kMaxQueued; });
    shared_->queue.push_back(Job{fd, std::move(block), error});
    WriteBlock next;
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
        // Works on a copy so that the write can run without the lock. An earlier failure carried
        // in it makes WriteUnits skip this block, leaving no gap followed by later data.
        std::string error = *job.error;
        lock.unlock();
        WriteUnits(job.fd, job.block, error);
        lock.lock();
        *job.error = std::move(error);
        job.block.size = 0;
        if (s.spare.size() < kMaxQueued) s.spare.push_back(std::move(job.block));
        s.busy = false;
        s.changed.notify_all();
    }
}

OutputFile::~OutputFile() {
    Close();
}

// Moves the data, so pointers obtained from the old block become invalid.
void OutputFile::Grow(std::size_t n) {
    const std::size_t capacity =
        std::max({block_.capacity * 2, block_.size + n, std::size_t{64 * 1024}});
    auto data = std::make_unique<char[]>(capacity);
    if (block_.size > 0) std::memcpy(data.get(), block_.data.get(), block_.size);
    block_.data = std::move(data);
    block_.capacity = capacity;
}

void OutputFile::Flush() {
    // Without a descriptor the data simply stays collected.
    if (fd_ < 0 || block_.size == 0) return;
    block_.fileOffset = offset_;
    block_.unitEnd = unitEnd_;
    offset_ += block_.size;
    if (writer_ != nullptr) {
        block_ = writer_->Submit(fd_, std::move(block_), &error_);
        return;
    }
    WriteUnits(fd_, block_, error_);
    block_.size = 0;
}

void OutputFile::Close() {
    if (fd_ < 0) return;
    Flush();
    // Queued jobs still use the descriptor and may set error_, so they must finish before the
    // close and the check below.
    if (writer_ != nullptr) writer_->Drain();
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
}

}  // namespace novarik
