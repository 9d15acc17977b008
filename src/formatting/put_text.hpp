// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Writers for the hot paths: each puts its text at p, which has room for it, and returns the
// end. They give exactly the texts of the string-returning helpers, without allocating.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formatting/date_text.hpp"
#include "formatting/number_text.hpp"

namespace novarik {

inline char* PutText(char* p, std::string_view t) {
    std::memcpy(p, t.data(), t.size());
    return p + t.size();
}

// A text of at most N characters, written as one block of N: cheaper than a copy of its own
// length, where the room it goes into has the N.
template <std::size_t N>
struct FixedText {
    std::array<char, N> text{};
    std::size_t length = 0;

    [[gnu::always_inline]] char* Put(char* p) const {
        std::memcpy(p, text.data(), N);
        return p + length;
    }
};

// The texts of values written before, copied again when the same value comes back: a beacon's
// words and a channel's readings mostly take a few values over and over. Each value has one
// of the Slots places (by a hash of its key), where the last text that went there stays; a
// text longer than N is written every time.
template <std::size_t N, std::size_t Slots = 1>
class TextMemo {
    static_assert(Slots != 0 && (Slots & (Slots - 1)) == 0, "a power of two");

  public:
    // The text of the value `key` stands for (every key one text): write(q, key) writes it at
    // q and returns its end. p has room for what write writes and for N characters.
    template <typename Write>
    [[gnu::always_inline]] char* Put(char* p, std::uint64_t key, Write write) {
        Slot& s = slots_[SlotOf(key)];
        if (s.key == key) return s.text.Put(p);
        char* const end = write(p, key);
        const auto n = static_cast<std::size_t>(end - p);
        if (n <= N) {
            // The room's N, whatever lies beyond the text.
            std::memcpy(s.text.text.data(), p, N);
            s.text.length = n;
            s.key = key;
        } else {
            s.key = kNone;
        }
        return end;
    }

  private:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};
    static constexpr int kSlotBits = std::countr_zero(Slots);
    static std::size_t SlotOf(std::uint64_t key) {
        if constexpr (Slots == 1)
            return 0;
        else  // Fibonacci hashing: keys that differ in low bits spread over every slot.
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
    }
    struct Slot {
        std::uint64_t key = kNone;  // none yet
        FixedText<N> text;
    };
    std::array<Slot, Slots> slots_{};
};

// A count's decimal text, kept and counted up in place: a count that goes up by one (the
// report's frame numbers) costs a digit or two instead of a conversion.
class CountText {
  public:
    // n's text at p, which has room for 24 characters.
    [[gnu::always_inline]] char* Put(char* p, std::uint64_t n) {
        // Beyond the signed range the text counts down (as the report has it): written anew.
        if (n != next_ || n > kSignedMax || !CountUp()) Write(n);
        next_ = n + 1;
        std::memcpy(p, digits_.data(), digits_.size());
        return p + length_;
    }

  private:
    // The kept text one up; false when every digit was a 9 (the count needs one more).
    bool CountUp() {
        for (std::size_t i = length_; i-- > 0;) {
            if (digits_[i] != '9') {
                ++digits_[i];
                return true;
            }
            digits_[i] = '0';
        }
        return false;
    }
    void Write(std::uint64_t n);

    static constexpr std::uint64_t kSignedMax = ~std::uint64_t{0} >> 1;
    std::array<char, 24> digits_{};
    std::size_t length_ = 0;
    std::uint64_t next_ = 0;  // the count whose text is one step away
};

// "000102...FEFF": the two digits of every byte value, at twice its value.
inline constexpr auto kHexPairs = [] {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
        pairs[static_cast<std::size_t>(2 * b)] = kDigits[b >> 4];
        pairs[static_cast<std::size_t>(2 * b + 1)] = kDigits[b & 0x0F];
    }
    return pairs;
}();

inline char* PutHexByte(char* p, std::uint8_t b) {
    std::memcpy(p, &kHexPairs[2 * static_cast<std::size_t>(b)], 2);
    return p + 2;
}

// PutHexDigits may write this many characters beyond the end of its text.
inline constexpr std::size_t kHexSlack = 32;

// The n bytes as hex, two digits each, at p, which has room for 2 n + kHexSlack characters.
// Sixteen bytes at a time where the processor has SSE2: it then reads up to 15 bytes beyond
// the n as far as `readable` (bytes that may be read from `bytes` on) allows.
inline char* PutHexDigits(char* p, const std::uint8_t* bytes, std::size_t n, std::size_t readable) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero = _mm_set1_epi8('0');
    const __m128i letters = _mm_set1_epi8('A' - '0' - 10);
    auto digits = [&](__m128i x) {
        return _mm_add_epi8(_mm_add_epi8(x, zero), _mm_and_si128(_mm_cmpgt_epi8(x, nine), letters));
    };
    for (; i < n && i + 16 <= readable; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
        const __m128i low = _mm_and_si128(v, nibble);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i),
                         digits(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i + 16),
                         digits(_mm_unpackhi_epi8(high, low)));
    }
    if (i >= n) return p + 2 * n;
#endif
    for (; i < n; ++i) PutHexByte(p + 2 * i, bytes[i]);
    return p + 2 * n;
}

// " 00 01 ... FF ": a blank and the two digits of every byte value, in four bytes each, and a
// blank at the end, so that a byte's text with a blank before or after it is one word's copy.
inline constexpr auto kBlankHexBlocks = [] {
    std::array<char, 4 * 256 + 1> blocks{};
    for (std::size_t b = 0; b < 256; ++b) {
        blocks[4 * b] = ' ';
        blocks[4 * b + 1] = kHexPairs[2 * b];
        blocks[4 * b + 2] = kHexPairs[2 * b + 1];
        blocks[4 * b + 3] = ' ';
    }
    blocks[4 * 256] = ' ';
    return blocks;
}();

// " 0A": writes four characters at p (the last is left for what follows) and returns p + 3.
inline char* PutBlankHexByte(char* p, std::uint8_t b) {
    std::memcpy(p, &kBlankHexBlocks[4 * static_cast<std::size_t>(b)], 4);
    return p + 3;
}
// "0A ": the same, the blank after the digits.
inline char* PutHexByteBlank(char* p, std::uint8_t b) {
    std::memcpy(p, &kBlankHexBlocks[4 * static_cast<std::size_t>(b) + 1], 4);
    return p + 3;
}

// The lower-case form that escapes and other programs' formats use ("\x1b", "\u001b", bytea).
inline void AppendLowerHexByte(std::string& out, std::uint8_t b) {
    constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
}

// At most 5 characters.
inline char* PutHexWord(char* p, std::uint16_t v) {
    if (v < 256) return PutHexByte(p, static_cast<std::uint8_t>(v));
    p = PutHexByte(p, static_cast<std::uint8_t>(v >> 8));
    *p++ = ' ';
    return PutHexByte(p, static_cast<std::uint8_t>(v & 0xFF));
}

// 19 characters.
char* PutBinaryWord(char* p, std::uint16_t v);

// At most 20 characters. Below 100 (most subtypes, states and whole parts) inline.
char* PutLargerDecimal(char* p, std::int64_t v);
inline char* PutDecimal(char* p, std::int64_t v) {
    if (static_cast<std::uint64_t>(v) < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (static_cast<std::uint64_t>(v) < 100) {
        std::memcpy(p, &kDecimalPairs[2 * static_cast<std::size_t>(v)], 2);
        return p + 2;
    }
    return PutLargerDecimal(p, v);
}

// As the report has always written it: the count as a signed number.
inline void CountText::Write(std::uint64_t n) {
    length_ = static_cast<std::size_t>(PutDecimal(digits_.data(), static_cast<std::int64_t>(n)) -
                                       digits_.data());
}

// PadRight(DecimalText(v), width): the number, then blanks up to width characters. Blanks
// first, as one block, and the number over them: p has room for 20 characters either way.
inline char* PutPaddedDecimal(char* p, std::int64_t v, std::ptrdiff_t width) {
    char* start = p;
    if (width <= 8) {
        std::memcpy(p, "        ", 8);
        p = PutDecimal(p, v);
        return p - start < width ? start + width : p;
    }
    p = PutDecimal(p, v);
    while (p - start < width) *p++ = ' ';
    return p;
}

// "0000.0000 0000.0101  (05h)": 28 characters at most.
inline char* PutBinaryAndHex(char* p, std::uint16_t v) {
    p = PutHexWord(PutText(PutBinaryWord(p, v), "  ("), v);
    return PutText(p, "h)");
}

// "4660  (12 34h)": 15 characters at most.
inline char* PutDecimalAndHex(char* p, std::uint16_t v) {
    p = PutHexWord(PutText(PutDecimal(p, static_cast<std::int64_t>(v)), "  ("), v);
    return PutText(p, "h)");
}

// At most 400 characters (far fewer for the values of frames).
char* PutDecimal(char* p, double v, char decimalSeparator);
char* PutTwoPlace(char* p, double v, char decimalSeparator);
char* PutRoundedInteger(char* p, double v);

// 19 characters.
char* PutDateText(char* p, const DateTime& d, const DateFormat& format);

}  // namespace novarik
