// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace novarik {

// A block of bytes on its way to an output.
struct ByteBlock {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
};

// Text and bytes collected for an output, in memory; where they go is the owner's business
// (a file, or a test that reads them).
class AppendBuffer {
  public:
    AppendBuffer() = default;
    AppendBuffer(const AppendBuffer&) = delete;
    AppendBuffer& operator=(const AppendBuffer&) = delete;

    // Room for n more bytes: write them at the returned pointer, then Commit the end.
    char* Reserve(std::size_t n) {
        if (block_.capacity - block_.size < n) Grow(n);
#ifndef NDEBUG
        reservedTo_ = block_.size + n;
#endif
        return block_.data.get() + block_.size;
    }
    void Commit(const char* end) {
        // What was written stays within the room reserved for it.
        assert(end >= block_.data.get() + block_.size && end <= block_.data.get() + reservedTo_);
        block_.size = static_cast<std::size_t>(end - block_.data.get());
    }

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

    // Drops what has collected.
    void Discard() {
        block_.size = 0;
    }

    std::string_view Buffered() const {
        return {block_.data.get(), block_.size};
    }
    std::size_t BufferedSize() const {
        return block_.size;
    }

  protected:
    ~AppendBuffer() = default;
    ByteBlock block_;

  private:
    void Grow(std::size_t n);

#ifndef NDEBUG
    std::size_t reservedTo_ = 0;  // the end of the room last reserved
#endif
};

}  // namespace novarik
