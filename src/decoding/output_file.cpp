#include "decoding/output_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace novarik {

OutputFile::~OutputFile() {
    Close();
}

void OutputFile::Grow(std::size_t n) {
    const std::size_t capacity = std::max({capacity_ * 2, size_ + n, std::size_t{64 * 1024}});
    auto data = std::make_unique<char[]>(capacity);
    if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = capacity;
}

void OutputFile::Flush() {
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < size_ && error_.empty()) {
        ssize_t n = ::write(fd_, data_.get() + done, size_ - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    size_ = 0;
}

void OutputFile::Close() {
    if (fd_ < 0) return;
    Flush();
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
}

}  // namespace novarik
