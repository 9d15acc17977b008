// SPDX-License-Identifier: GPL-3.0-or-later
// Any byte stream: the reader must deliver frames that stay inside the buffer, never a frame
// longer than what it consumed, and must consume the whole input; the quick scan of frame
// starts must see what the reader delivers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kiss/kiss_reader.hpp"
#include "kiss/kiss_steps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a block size, so that frames straddle refills in every way.
    const std::size_t block = size > 0 ? 1 + data[0] % 64 : 1;
    novarik::MemoryByteSource source(std::vector<std::uint8_t>(data, data + size));
    novarik::KissFrameReader reader(source, block);
    novarik::FrameBuffer frame;
    std::uint64_t frames = 0;
    while (reader.NextFrame(frame)) {
        ++frames;
        if (frame.length < 1 || static_cast<std::uint64_t>(frame.length) > size) std::abort();
        if (frame.ReadableEnd() > novarik::FrameBuffer::kCapacity) std::abort();
        (void)novarik::ReadLittleEndian(frame, frame.ReadableEnd() - 3, frame.ReadableEnd());
    }
    if (reader.BytesConsumed() != size || frames > size) std::abort();

    // The quick scan of frame starts sees the same frames, with the same first positions.
    constexpr std::int64_t kShown = 25;
    novarik::MemoryByteSource again(std::vector<std::uint8_t>(data, data + size));
    novarik::KissFrameReader check(again, block);
    novarik::FrameBuffer scanned;
    std::uint64_t seen = 0;
    novarik::ScanFrameStarts(
        {data, size}, false, false, kShown, scanned, [&](const novarik::FrameBuffer& f) {
            ++seen;
            if (!check.NextFrame(frame)) std::abort();
            if (std::min(f.length, kShown + 1) != std::min(frame.length, kShown + 1)) std::abort();
            for (std::int64_t p = 1; p <= std::min(kShown, frame.ReadableEnd()); ++p)
                if (f.bytes[p] != frame.bytes[p]) std::abort();
        });
    if (seen != frames) std::abort();
    return 0;
}
