// Any byte stream: the reader must deliver frames that stay inside the buffer, never a frame
// longer than what it consumed, and must consume the whole input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoding/kiss_reader.hpp"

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
    return 0;
}
