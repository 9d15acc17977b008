#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace novarik {

// A run's output file. Lines collect in memory and reach the file only when the run says
// the buffer ends on a boundary it may show (a whole line, a whole report entry), so a run
// cut short, even by SIGKILL, leaves complete lines behind. Without a file descriptor it
// only collects, which is what tests read.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Appends text and CR LF.
    void AppendLine(std::string_view text) {
        buffer_.append(text);
        buffer_.append("\r\n", 2);
    }
    void AppendBytes(const std::uint8_t* data, std::size_t size) {
        buffer_.append(reinterpret_cast<const char*>(data), size);
    }

    // Writes out what has collected. Call only at a whole-line boundary.
    void Flush();
    // Flushes and closes; the system's reason of the first failed write, if any, stays.
    void Close();

    const std::string& Buffered() const { return buffer_; }
    std::size_t BufferedSize() const { return buffer_.size(); }
    std::uint64_t BytesWritten() const { return written_ + (fd_ < 0 ? buffer_.size() : 0); }
    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    std::string error_;
};

}  // namespace novarik
