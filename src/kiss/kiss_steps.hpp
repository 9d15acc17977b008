// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The steps in which a KISS stream is cut into frames, shared by KissFrameReader and by the
// quick scan of frame starts; inline, since they run for every few bytes of a log.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kiss/frame_buffer.hpp"

namespace novarik {

// The steps themselves.
namespace kiss_steps {

// The first position from pos on that holds a FEND or a FESC, or end: sixteen bytes at a
// time where the processor has SSE2, eight at a time elsewhere.
// Inlined into both of its callers: a call per plain run costs more than the run itself.
[[gnu::always_inline]] inline std::size_t PlainRunEnd(const std::uint8_t* data, std::size_t pos,
                                                      std::size_t end) {
#if defined(__SSE2__)
    const __m128i fend = _mm_set1_epi8(static_cast<char>(kFend));
    const __m128i fesc = _mm_set1_epi8(static_cast<char>(kFesc));
    while (pos + 16 <= end) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, fend), _mm_cmpeq_epi8(v, fesc)));
        if (hits != 0)
            return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
        pos += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    while (pos + 8 <= end) {
        std::uint64_t word;
        std::memcpy(&word, data + pos, 8);
        const std::uint64_t fend = word ^ (kOnes * kFend);
        const std::uint64_t fesc = word ^ (kOnes * kFesc);
        // A zero byte in either marks a special byte in this word; the lowest flag is exact
        // (only bytes above a zero one can be flagged wrongly), and the bytes are little-end first.
        const std::uint64_t hits = (((fend - kOnes) & ~fend) | ((fesc - kOnes) & ~fesc)) & kHighs;
        if (hits != 0 && std::endian::native == std::endian::little)
            return pos + static_cast<std::size_t>(__builtin_ctzll(hits) / 8);
        if (hits != 0) break;
        pos += 8;
    }
    while (pos < end && data[pos] != kFend && data[pos] != kFesc) ++pos;
    return pos;
}

// Plain bytes of a frame, the bulk of it, go across in one copy as far as positions are kept.
[[gnu::always_inline]] inline void TakePlainRun(const std::uint8_t* bytes, std::size_t n,
                                                std::int64_t& length, FrameBuffer& frame,
                                                std::int64_t keep) {
    if (length < keep)
        std::memcpy(&frame.bytes[length + 1], bytes,
                    std::min(n, static_cast<std::size_t>(keep - length)));
    length += static_cast<std::int64_t>(n);
}

// A byte outside a plain run (a FEND, a FESC, or any byte while an escape is pending) that
// does not merely skip an empty frame. Returns whether it closed the frame.
[[gnu::always_inline]] inline bool TakeByte(std::uint8_t b, std::int64_t& length, bool& escape,
                                            FrameBuffer& frame, std::int64_t keep) {
    const std::int64_t p = length + 1;
    length = p;
    std::uint8_t stored = b;
    std::int64_t at = p;
    if (b == kFesc) {
        // Keep the FESC itself here until its pair arrives, so that a broken escape
        // never leaves an earlier frame's byte in this one.
        escape = true;
    } else if (escape && (b == kTfend || b == kTfesc)) {
        escape = false;
        length = p - 1;
        at = length;  // the FESC's position; 0 when the FESC ended the previous frame
        stored = b == kTfend ? kFend : kFesc;
    }
    if (at >= 1 && at <= keep) frame.bytes[at] = stored;
    // A FEND closes the frame and opens the next one.
    return b == kFend;
}

}  // namespace kiss_steps

// The frames of bytes that KissFrameReader would deliver after Resume(insideFrame, escape),
// for a caller that looks at no more than their first n positions (only those are filled),
// without a reader's refills and checks between frames: onFrame(frame) for each. Returns the
// escape flag after the bytes.
template <typename OnFrame>
bool ScanFrameStarts(std::span<const std::uint8_t> bytes, bool insideFrame, bool escape,
                     std::int64_t n, FrameBuffer& frame, OnFrame&& onFrame) {
    const std::uint8_t* data = bytes.data();
    const std::size_t end = bytes.size();
    std::size_t pos = 0;
    if (!insideFrame) {
        const void* fend = std::memchr(data, kFend, end);
        if (fend == nullptr) return escape;
        pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(fend) - data) + 1;
    }
    const std::int64_t keep = std::min<std::int64_t>(n, FrameBuffer::kCapacity);
    for (;;) {
        // As the reader takes a frame, but with its first positions only.
        std::int64_t length = 0;
        bool ended = false;
        while (pos < end) {
            if (!escape) {
                const std::size_t run = kiss_steps::PlainRunEnd(data, pos, end);
                if (run > pos) {
                    kiss_steps::TakePlainRun(data + pos, run - pos, length, frame, keep);
                    pos = run;
                    continue;
                }
            }
            const std::uint8_t b = data[pos++];
            if (b == kFend && length == 0) continue;
            if (kiss_steps::TakeByte(b, length, escape, frame, keep)) {
                ended = true;
                break;
            }
        }
        if (length == 0) return escape;  // the end of the bytes, outside any frame
        frame.length = length;
        onFrame(frame);
        if (!ended) return escape;  // the bytes end inside this frame, which holds what came
    }
}

}  // namespace novarik
