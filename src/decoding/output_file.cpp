#include "decoding/output_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace novarik {

OutputFile::~OutputFile() {
    Close();
}

void OutputFile::Flush() {
    if (fd_ < 0) return;
    std::size_t done = 0;
    while (done < buffer_.size() && error_.empty()) {
        ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    written_ += done;
    buffer_.clear();
}

void OutputFile::Close() {
    if (fd_ < 0) return;
    Flush();
    if (::close(fd_) != 0 && error_.empty()) error_ = std::strerror(errno);
    fd_ = -1;
}

}  // namespace novarik
