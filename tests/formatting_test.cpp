// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "formatting/number_text.hpp"
#include "formatting/output_format.hpp"
#include "formatting/put_text.hpp"
#include "formatting/shown_text.hpp"

namespace novarik {
namespace {

// Checks the text conversions of the formatting headers: hex and binary digits, escaped outside
// text, decimal numbers and dates. Table-driven tests stream the input into the failure message,
// so a failing row can be told from its neighbours. Functions that write into a caller's buffer
// return the end of what they wrote, and the tests build a string from that range and compare it
// with a plainer conversion or a fixed text. Tests of memos and caches keep one object alive
// across many calls, since the text left by earlier calls is what they examine. No state passes
// from one test to another.
TEST(HexText, BytesWordsAndBinary) {
    EXPECT_EQ(HexByte(0), "00");
    EXPECT_EQ(HexByte(10), "0A");
    EXPECT_EQ(HexByte(140), "8C");
    EXPECT_EQ(HexByte(255), "FF");

    // A zero high byte is left out, so the text grows from one pair to two between 255 and 256.
    // With both bytes present the high one comes first: 300 is 1 * 256 + 44, giving "01 2C".
    const std::pair<std::uint16_t, const char*> words[] = {
        {0, "00"},      {5, "05"},       {255, "FF"},     {256, "01 00"},
        {300, "01 2C"}, {4660, "12 34"}, {40000, "9C 40"}};
    for (auto [v, text] : words) EXPECT_EQ(HexWord(v), text) << v;

    EXPECT_EQ(BinaryWord(0), "0000.0000 0000.0000");
    EXPECT_EQ(BinaryWord(5), "0000.0000 0000.0101");
    EXPECT_EQ(BinaryWord(32768), "1000.0000 0000.0000");
    EXPECT_EQ(BinaryWord(65535), "1111.1111 1111.1111");
}

TEST(HexText, ParseHexText) {
    // Four digits are read as a signed 16-bit value: D107 is 53511, and 53511 - 65536 gives
    // -12025. Reading stops at the first character that is no hex digit, so "1E07XYZ" gives 7687,
    // and text without a leading digit gives 0. Lower-case digits count too.
    const std::pair<const char*, std::int32_t> cases[] = {
        {"", 0},
        {"071E", 1822},
        {"D107", -12025},
        {"7FFF", 32767},
        {"8000", -32768},
        {"FFFF", -1},
        {"123456", 1193046},
        {"008000", 32768},  // five to eight digits are never read as 16-bit
        {"00FFFF", 65535},
        {"1E07XYZ", 7687},
        {"ZZ", 0},
        {"0c", 12}};
    for (auto [text, value] : cases) EXPECT_EQ(ParseHexText(text), value) << text;
}

TEST(HexText, BlocksOfDigitsMatchByteByByte) {
    // Every length around the 16-byte steps, with the bytes after the run readable or not, and
    // every byte value among them; nothing is written beyond the room promised.
    std::array<std::uint8_t, 80> bytes{};
    // The odd factor keeps all 80 bytes distinct modulo 256, so a byte read from the wrong
    // position yields different digits.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t n = 0; n <= 48; ++n)
        for (const std::size_t readable : {n, n + 7, n + 15, bytes.size()}) {
            for (std::size_t from : {std::size_t{0}, std::size_t{5}}) {
                // Keeps from + readable inside the array, because PutHexDigits is told it may read
                // that many bytes. With readable at 80 the offset 5 becomes 0; the largest other
                // value is 48 + 15 = 63, which leaves room for it.
                from = std::min(from, bytes.size() - readable);
                std::string expected;
                for (std::size_t i = 0; i < n; ++i) expected += HexByte(bytes[from + i]);
                // Three zones: 2 * n characters for the digits, kHexSlack characters that may be
                // overwritten with anything, and eight '#' guards that have to survive.
                std::string out(2 * n + kHexSlack + 8, '#');
                char* end = PutHexDigits(out.data(), &bytes[from], n, readable);
                EXPECT_EQ(std::string(out.data(), end), expected) << n << " " << readable;
                EXPECT_EQ(out.substr(2 * n + kHexSlack), "########") << n;
            }
        }
    for (int b = 0; b < 256; ++b) {
        // Two digits and a blank are written without a terminator, so the string below is built
        // with an explicit length of 3.
        char text[4];
        ASSERT_EQ(PutHexByteBlank(text, static_cast<std::uint8_t>(b)), text + 3);
        EXPECT_EQ(std::string(text, 3), HexByte(static_cast<std::uint8_t>(b)) + " ");
    }
}

TEST(HexText, PadRight) {
    // The width is a minimum: longer text such as "-32768" at width 4 comes back uncut.
    EXPECT_EQ(PadRight("7", 3), "7  ");
    EXPECT_EQ(PadRight("1822", 4), "1822");
    EXPECT_EQ(PadRight("-32768", 4), "-32768");
}

// Outside text on a terminal: what could steer it or break its line is escaped; UTF-8 text,
// however far from ASCII, stays as it is.
TEST(ShownText, ControlsAndBrokenUtf8AreEscaped) {
    struct Case {
        // withLines is the result when the second argument is true: line feeds and tabs stay as
        // they are, while a carriage return is still escaped.
        std::string text, shown, withLines;
    };
    const Case cases[] = {
        {"DL0ABC ok", "DL0ABC ok", "DL0ABC ok"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07", "\\x1b[2J\\x07"},
        {"a\r\nb\tc", "a\\x0d\\nb\\x09c", "a\\x0d\nb\tc"},
        {"x\x7fy", "x\\x7fy", "x\\x7fy"},
        {"\xc2\x9b[31m", "\\u009b[31m", "\\u009b[31m"},  // C1 CSI
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
         "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},                     // UTF-8 stays
        {"\xff\xc3", "\\xff\\xc3", "\\xff\\xc3"},                // not UTF-8, or cut short
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf", "\\xe0\\x80\\xaf"},  // overlong
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        // Bidirectional controls, which would show "pass\u202egol.kss" as "passsk.log".
        {"pass\xe2\x80\xaegol.kss", "pass\\u202egol.kss", "pass\\u202egol.kss"},
        {"\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c", "\\u2066x\\u2069\\u200f\\u061c",
         "\\u2066x\\u2069\\u200f\\u061c"},
        {"\xe2\x80\x94 \xe2\x81\xa0", "\xe2\x80\x94 \xe2\x81\xa0", "\xe2\x80\x94 \xe2\x81\xa0"},  // a dash and U+2060 stay
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShownText(c.text), c.shown) << c.text;
        EXPECT_EQ(ShownText(c.text, true), c.withLines) << c.text;
        // NeedsShowing has to agree with the one-argument form, so a line feed or tab alone
        // already makes it true.
        EXPECT_EQ(NeedsShowing(c.text), c.text != c.shown) << c.text;
    }
}

TEST(NumberText, DecimalTwoPlaceAndRounded) {
    EXPECT_EQ(DecimalText(std::int64_t{-12}), "-12");
    // The values sit on both sides of changes in digit count, where a conversion working in groups
    // of digits would slip. The minimum is included because its magnitude does not fit in an
    // int64_t, so plain negation would overflow.
    for (const std::int64_t v : {std::int64_t{0},
                                 std::int64_t{9},
                                 std::int64_t{10},
                                 std::int64_t{99},
                                 std::int64_t{100},
                                 std::int64_t{999},
                                 std::int64_t{1000},
                                 std::int64_t{9999},
                                 std::int64_t{10000},
                                 std::int64_t{-7},
                                 std::int64_t{-9999},
                                 std::int64_t{56345},
                                 std::int64_t{-10000},
                                 std::int64_t{12345678},
                                 std::int64_t{99999999},
                                 std::int64_t{100000000},
                                 std::int64_t{10000001},
                                 std::int64_t{1234567890123},
                                 std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()})
        EXPECT_EQ(DecimalText(v), std::to_string(v));
    EXPECT_EQ(DecimalText(2.25, '.'), "2.25");
    EXPECT_EQ(DecimalText(2.25, ','), "2,25");
    EXPECT_EQ(DecimalText(3.0, ','), "3");
    EXPECT_EQ(DecimalText(16384.75, '.'), "16384.75");
    EXPECT_EQ(DecimalText(0.1 + 0.2, '.'), "0.3");  // 15 digits hide the binary tail
    EXPECT_EQ(DecimalTextSingle(12.753f, '.'), "12.753");
    // The sum is about 12.7533917 and is shown with seven significant digits, about what a float
    // can hold; more digits would expose its binary tail.
    EXPECT_EQ(DecimalTextSingle(static_cast<float>(3195 * 0.0039882 + 0.0110927), ','), "12,75339");

    // A value that rounds to zero loses its minus sign. 0.125 and 0.375 are exact in binary and so
    // true ties, which go to the even digit: 0.12 and 0.38.
    const std::pair<double, const char*> twoPlace[] = {
        {12.7533, "12.75"},   {0.0, "0.00"},   {-0.001, "0.00"},   {-0.0, "0.00"},
        {-273.15, "-273.15"}, {2.675, "2.67"},  // as printf rounds the binary value
        {0.125, "0.12"},      {0.375, "0.38"}, {1e6, "1000000.00"}};
    for (auto [v, text] : twoPlace) EXPECT_EQ(TwoPlaceText(v, '.'), text) << v;
    EXPECT_EQ(TwoPlaceText(12.7533, ','), "12,75");

    // Halves go away from zero, unlike the two-place text. The last rows defeat adding 0.5 and
    // cutting off: 0.49999999999999994 + 0.5 rounds to 1.0 in a double, and 4503599627370497 + 0.5
    // rounds to the next even integer.
    const std::pair<double, const char*> rounded[] = {{-785.0229, "-785"},
                                                      {0.5, "1"},
                                                      {-0.5, "-1"},
                                                      {2.4999, "2"},
                                                      {-0.4, "0"},
                                                      {0.0, "0"},
                                                      {2.5, "3"},
                                                      {-2.5, "-3"},
                                                      {0.49999999999999994, "0"},
                                                      {-1e15 - 0.5, "-1000000000000001"},
                                                      {4503599627370497.0, "4503599627370497"}};
    for (auto [v, text] : rounded) EXPECT_EQ(RoundedIntegerText(v), text) << v;
}

// A memo gives each key the text its writer gave it, however keys share slots; a text too long
// for a slot is written again each time.
TEST(NumberText, MemoKeepsEachKeysText) {
    TextMemo<8, 4> memo;
    int writes = 0;
    // The memo calls the inner writer only when it has no kept text for the key, so writes counts
    // the misses. Twelve characters for key 99 exceed the slot, while the "k" texts fit.
    auto put = [&](std::uint64_t key) {
        char out[64];
        return std::string(out, memo.Put(out, key, [&](char* q, std::uint64_t k) {
            ++writes;
            const std::string t = k == 99 ? std::string(12, 'x') : "k" + std::to_string(k);
            return PutText(q, t);
        }));
    };
    for (int round = 0; round < 3; ++round)
        for (std::uint64_t key : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 99u, 1u})
            EXPECT_EQ(put(key), key == 99 ? std::string(12, 'x') : "k" + std::to_string(key));
    // Eight keys in four slots are written again; the long text each time.
    EXPECT_GT(writes, 10);
    writes = 0;
    EXPECT_EQ(put(5), "k5");
    EXPECT_EQ(put(5), "k5");
    // Whether key 5 still holds its slot after the rounds depends on how keys share slots, so the
    // first call may write; the second has to be served from the memo.
    EXPECT_LE(writes, 1);
    writes = 0;
    EXPECT_EQ(put(99), std::string(12, 'x'));
    EXPECT_EQ(put(99), std::string(12, 'x'));
    EXPECT_EQ(writes, 2);
}

// A count kept as text gives what a fresh conversion gives, counting up one by one across
// every carry, after jumps back and forth and when a number comes twice.
TEST(NumberText, CountTextCountsAsDecimalWrites) {
    // One object serves every check, so each number is written over the text left by the one
    // before it.
    CountText count;
    auto check = [&count](std::uint64_t n) {
        char kept[32], fresh[32];
        const std::string got(kept, count.Put(kept, n));
        // ASSERT_EQ leaves only the lambda on failure, so the loops go on with the next number.
        ASSERT_EQ(got, std::string(fresh, PutDecimal(fresh, static_cast<std::int64_t>(n)))) << n;
    };
    for (std::uint64_t n = 0; n <= 12000; ++n) check(n);
    // The runs cross 100000 and 1000000000, where the text gains a digit. The start at 5 follows a
    // ten-digit number, so the kept text also has to shrink.
    for (std::uint64_t start : {99'990ull, 999'999'990ull, 5ull, 9'223'372'036'854'775'800ull})
        for (std::uint64_t n = start; n < start + 20; ++n) check(n);
    for (std::uint64_t n : {7ull, 7ull, 8ull, 3ull, 4ull, 1000ull, 999ull, 1000ull, 1001ull})
        check(n);
}

TEST(DateText, RendersEveryOrderAtNineteenCharacters) {
    const DateTime d = UnixSecondsToDate(1293494400 + 3723);  // 2010-12-28 01:02:03
    EXPECT_EQ(DateText(d, {DateOrder::DayMonthYear, '.'}), "28.12.2010 01:02:03");
    EXPECT_EQ(DateText(d, {DateOrder::MonthDayYear, '/'}), "12/28/2010 01:02:03");
    EXPECT_EQ(DateText(d, {DateOrder::YearMonthDay, '-'}), "2010-12-28 01:02:03");

    const DateFormat f{DateOrder::DayMonthYear, '.'};
    EXPECT_EQ(DateText(UnixSecondsToDate(0), f), "01.01.1970 00:00:00");  // midnight written out
    EXPECT_EQ(DateText(UnixSecondsToDate(86399), f), "01.01.1970 23:59:59");
    EXPECT_EQ(DateText(UnixSecondsToDate(951782400), f), "29.02.2000 00:00:00");
    // One second past the largest signed 32-bit value, so the seconds have to be taken as
    // unsigned.
    EXPECT_EQ(DateText(UnixSecondsToDate(0x80000000u), f), "19.01.2038 03:14:08");
    EXPECT_EQ(DateText(UnixSecondsToDate(0xFFFFFFFFu), f), "07.02.2106 06:28:15");
}

TEST(DateText, TheCacheWritesWhatDateTextWrites) {
    // Times that step within a minute, across minutes, hours and days, back and repeated.
    const std::uint32_t times[] = {0,          0,          59,         60,          3599,
                                   3600,       86399,      86400,      86401,       86400,
                                   951782399,  951782400,  951782460,  951782400,   1293497723,
                                   1293497724, 1293497783, 1293497784, 0xFFFFFFFFu, 0xFFFFFFC3u};
    for (const DateFormat format :
         {DateFormat{DateOrder::DayMonthYear, '.'}, DateFormat{DateOrder::YearMonthDay, '-'}}) {
        // A fresh cache for each format, then kept through the whole list, so that each time meets
        // the state left by the one before. The last step goes back exactly 60 seconds: same
        // second, different minute.
        DateTextCache cache(format);
        for (const std::uint32_t t : times) {
            char text[19];
            ASSERT_EQ(cache.Put(text, t), text + 19);
            EXPECT_EQ(std::string(text, 19), DateText(UnixSecondsToDate(t), format)) << t;
        }
    }
}

TEST(DateText, ParsesUserForms) {
    DateFormat f;
    ASSERT_TRUE(ParseDateFormat("mm/dd/yyyy", f));
    EXPECT_EQ(f.order, DateOrder::MonthDayYear);
    EXPECT_EQ(f.separator, '/');
    ASSERT_TRUE(ParseDateFormat("yyyy-mm-dd", f));
    EXPECT_EQ(f.order, DateOrder::YearMonthDay);
    EXPECT_EQ(f.separator, '-');
    // In turn: empty text, a two-digit year, mixed separators, a repeated field, a letter as
    // separator and a trailing blank.
    for (const char* bad :
         {"", "dd.mm.yy", "dd.mm-yyyy", "dd.dd.yyyy", "ddxmmxyyyy", "yyyy.mm.dd "})
        EXPECT_FALSE(ParseDateFormat(bad, f)) << bad;
}

TEST(DateText, FollowsLocalePatterns) {
    // The patterns use strftime fields, where %D stands for %m/%d/%y and %F for %Y-%m-%d. A
    // two-digit %y still settles the order. The year-month-day pattern with characters between its
    // fields keeps its order but takes '.', as those characters do not fit in one char; an empty
    // pattern gives day, month, year with dots.
    const std::tuple<const char*, DateOrder, char> cases[] = {
        {"%m/%d/%y", DateOrder::MonthDayYear, '/'},     {"%d.%m.%Y", DateOrder::DayMonthYear, '.'},
        {"%Y-%m-%d", DateOrder::YearMonthDay, '-'},     {"%D", DateOrder::MonthDayYear, '/'},
        {"%F", DateOrder::YearMonthDay, '-'},           {"%e/%m/%Y", DateOrder::DayMonthYear, '/'},
        {"%Y年%m月%d日", DateOrder::YearMonthDay, '.'}, {"", DateOrder::DayMonthYear, '.'}};
    for (auto [pattern, order, sep] : cases) {
        const DateFormat f = DateFormatFromPattern(pattern);
        EXPECT_EQ(f.order, order) << pattern;
        EXPECT_EQ(f.separator, sep) << pattern;
    }
}

}  // namespace
}  // namespace novarik
