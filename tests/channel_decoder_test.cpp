// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/channel_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "formatting/hex_text.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {
namespace {

TEST(DecodeChannel, WorkedExamplesAndEdges) {
    const std::pair<const char*, const char*> cases[] = {
        {"D1077B0C", "Ch 2001: PCU_BAT_V: 12.75 V"},
        {"38000500", "Ch 56  : ATT_CURR_STATE: 5"},
        {"1E070102030405060708", "Ch 1822: EXCEPT_TRANS_SE: 0102030405060708"},
        {"26070102030405060708", "Ch 1830: EXCEPT_SYS_ERR: 0102030405060708"},
        {"1E07", "Ch 1822: EXCEPT_TRANS_SE: "},
        {"6708A00F0000", "Ch 2151: ENG_TOT_CHRG: -785"},
        {"", "Ch 0   : ?: 0"},
        {"4008", "Ch 2112: TMP_ANTpan_C: -273.15 C"},
        {"B004000000000000000000000000000000000000000000000000000000000000000000",
         "Ch 1200: SCC_GLOBAL_STAT:  (68 bytes)"},
        {"3800FFFF", "Ch 56  : ATT_CURR_STATE: -1"},   // raw words are signed 16-bit
        {"FFFF0000", "Ch -1  : ?: 0"},                 // and so are channel numbers
        {"D80700800000", "Ch 2008: PCU_UNIT: 32768"},  // 24-bit 008000 is positive
        {"6608FFFFFF00", "Ch 2150: ENG_MAX_DEP_OF_DI: 6"},
        {"51000300", "Ch 81  : TLM_W_WHEEELI: 3"},
        {"D407E803", "Ch 2004: ENG_CHRG_I: 1.32 A"},
        {"D5070000", "Ch 2005: ENG_DISCHRG_I: 0.00 A"},  // -0.000897 has no minus sign
        {"D707E803", "Ch 2007: REG_BUS_5V: 2.42 V"},
        {"E407E803", "Ch 2020: ENG_I_5V_PS1: 1.27 A"},
        {"FE07E803", "Ch 2046: I_UNREG_12V_1: 0.54 A"},
        {"4D08A00F", "Ch 2125: TMP_BAT: 215.13 C"},
        {"3412AABB", "Ch 4660: ?: -17494"},
        {"D1077B0C00", "Ch 2001: PCU_BAT_V: 0.01 V"},  // odd length: no raw value
        {"d1077b0c", "Ch 2001: PCU_BAT_V: 12.75 V"},
        {"D10G7B0C", "Ch 0   : ?: 3195"},  // a stray character makes the channel number 0
    };
    for (auto [text, line] : cases) EXPECT_EQ(DecodeChannel(text, '.'), line) << text;
    EXPECT_EQ(DecodeChannel("D1077B0C", ','), "Ch 2001: PCU_BAT_V: 12,75 V");
}

TEST(DecodeChannel, EveryRowStartsWithItsNumberAndName) {
    for (const ChannelRow& row : kChannelTable) {
        const auto word = static_cast<std::uint16_t>(row.channel);
        char text[9];
        std::snprintf(text, sizeof text, "%02X%02X0000", word & 0xFF, word >> 8);
        std::string number = std::to_string(row.channel);
        number.resize(std::max<std::size_t>(number.size(), 4), ' ');
        const std::string head = "Ch " + number + ": " + std::string(row.name) + ": ";
        const std::string line = DecodeChannel(text, '.');
        EXPECT_EQ(line.substr(0, head.size()), head) << text;
        if (row.rule == ChannelRule::TwoPlace) {
            EXPECT_TRUE(line.ends_with(row.unit)) << line;
        }
    }
}

TEST(DecodeChannel, BytesReadAsTheirHexTextReads) {
    // Lengths with a raw value and without, sign bits set and clear, known and unknown channels.
    const std::vector<std::vector<std::uint8_t>> cases = {
        {0xD1, 0x07, 0x7B, 0x0C},
        {0x38, 0x00, 0xFF, 0xFF},
        {0xFF, 0xFF, 0x00, 0x80},
        {0xD8, 0x07, 0x00, 0x80, 0x00, 0x00},
        {0x66, 0x08, 0xFF, 0xFF, 0xFF, 0x00},
        {0x1E, 0x07, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
        {0xD1, 0x07},
        {0x4D, 0x08, 0xA0},
    };
    for (const auto& bytes : cases) {
        std::string text;
        for (std::uint8_t b : bytes) text += HexByte(b);
        const ChannelReading fromText = ReadChannelText(text);
        const ChannelReading fromBytes = ReadChannelBytes(bytes.data(), text.size());
        EXPECT_EQ(fromBytes.channel, fromText.channel) << text;
        EXPECT_EQ(fromBytes.raw, fromText.raw) << text;
        EXPECT_EQ(fromBytes.row, fromText.row) << text;
        char line[600];
        ChannelValueMemo memo;
        EXPECT_EQ(std::string(line, PutDecodedChannel(line, fromBytes, text, ',', memo)),
                  DecodeChannel(text, ','))
            << text;
    }
}

// One memo through a long run of readings: every channel of the table, raw values that come
// back and ones that push others out of their slots, both separators, signed and 24-bit raws.
TEST(DecodeChannel, KeptValueTextsAreTheWrittenOnes) {
    ChannelValueMemo memo;
    std::uint32_t state = 12345;
    // The high bits of a linear congruential step: its low bits repeat with a short period.
    auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 8; };
    for (int i = 0; i < 60000; ++i) {
        const ChannelRow& row = kChannelTable[next() % kChannelTable.size()];
        const std::uint32_t r = next();
        // Mostly a few dozen raw values; now and then any.
        const std::uint32_t raw = (r & 7) != 0 ? 3000 + r % 40 : r;
        const bool wide = (next() & 3) == 0;
        std::string text = HexByte(static_cast<std::uint8_t>(row.channel)) +
                           HexByte(static_cast<std::uint8_t>(row.channel >> 8)) +
                           HexByte(static_cast<std::uint8_t>(raw)) +
                           HexByte(static_cast<std::uint8_t>(raw >> 8));
        if (wide) text += HexByte(static_cast<std::uint8_t>(raw >> 16)) + "00";
        const char sep = (next() & 1) != 0 ? ',' : '.';
        char line[600];
        const std::string kept(line,
                               PutDecodedChannel(line, ReadChannelText(text), text, sep, memo));
        ASSERT_EQ(kept, DecodeChannel(text, sep)) << text << " at " << i;
    }
}

TEST(ChannelTable, NamesAndNumbersAreUnique) {
    for (std::size_t i = 0; i < kChannelTable.size(); ++i)
        for (std::size_t j = i + 1; j < kChannelTable.size(); ++j) {
            EXPECT_NE(kChannelTable[i].channel, kChannelTable[j].channel);
            EXPECT_NE(kChannelTable[i].name, kChannelTable[j].name);
        }
    static_assert(FindChannel(81).name == "TLM_W_WHEEELI");
    static_assert(FindChannel(9999).name == "?");
}

}  // namespace
}  // namespace novarik
