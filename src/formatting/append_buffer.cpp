// SPDX-License-Identifier: GPL-3.0-or-later
#include "formatting/append_buffer.hpp"

#include <algorithm>

namespace novarik {

void AppendBuffer::Grow(std::size_t n) {
    const std::size_t capacity =
        std::max({block_.capacity * 2, block_.size + n, std::size_t{64 * 1024}});
    // Not zeroed: every byte is written before it is read.
    std::unique_ptr<char[]> data(new char[capacity]);
    if (block_.size > 0) std::memcpy(data.get(), block_.data.get(), block_.size);
    block_.data = std::move(data);
    block_.capacity = capacity;
}

}  // namespace novarik
