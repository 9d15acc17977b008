#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace novarik {

// A run's output file. Lines collect in memory and reach the file only when the run says
// the buffer ends on a boundary it may show (a whole line, a whole report entry), so a run
// cut short leaves complete lines behind. Without a file descriptor it only collects, which
// is what tests read.
class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Room for n more bytes: write them at the returned pointer, then Commit the end.
    char* Reserve(std::size_t n) {
        if (capacity_ - size_ < n) Grow(n);
        return data_.get() + size_;
    }
    void Commit(const char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

    // Appends text and CR LF.
    void AppendLine(std::string_view text) {
        char* p = Reserve(text.size() + 2);
        std::memcpy(p, text.data(), text.size());
        p += text.size();
        *p++ = '\r';
        *p++ = '\n';
        Commit(p);
    }
    void AppendBytes(const std::uint8_t* data, std::size_t n) {
        char* p = Reserve(n);
        std::memcpy(p, data, n);
        Commit(p + n);
    }

    // Writes out what has collected. Call only at a whole-line boundary.
    void Flush();
    // Flushes and closes; the system's reason of the first failed write, if any, stays.
    void Close();

    std::string_view Buffered() const { return {data_.get(), size_}; }
    std::size_t BufferedSize() const { return size_; }
    const std::string& Path() const { return path_; }
    const std::string& Error() const { return error_; }

  private:
    void Grow(std::size_t n);

    int fd_ = -1;
    std::string path_;
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::string error_;
};

}  // namespace novarik
