// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace novarik {

// How a channel's raw value R becomes its value text.
enum class ChannelRule {
    Decimal,         // decimal text of R
    TwoPlace,        // scale * R + offset in two-place text, then the unit
    RoundedInteger,  // scale * R + offset as a rounded integer
    HexTail,         // the channel text from its 5th character on (exception records)
    Bytes68,         // " (68 bytes)"
};

struct ChannelRow {
    std::int32_t channel;
    std::string_view name;
    ChannelRule rule;
    double scale = 0.0;
    double offset = 0.0;
    std::string_view unit = {};
};

// Temperatures, 5 V supply currents and charge share their conversions.
inline constexpr double kTempScale = 0.1220703, kTempOffset = -273.15;
inline constexpr double kI5Scale = 0.0013969, kI5Offset = -0.125972;
inline constexpr double kChargeScale = 3.6555e-7, kChargeOffset = -785.024343;

using R = ChannelRule;
inline constexpr std::array kChannelTable = {
    ChannelRow{56, "ATT_CURR_STATE", R::Decimal},
    ChannelRow{66, "ATT_STATE_CNT", R::Decimal},
    ChannelRow{81, "TLM_W_WHEEELI", R::Decimal},
    ChannelRow{1200, "SCC_GLOBAL_STAT", R::Bytes68},
    ChannelRow{1822, "EXCEPT_TRANS_SE", R::HexTail},
    ChannelRow{1830, "EXCEPT_SYS_ERR", R::HexTail},
    ChannelRow{2001, "PCU_BAT_V", R::TwoPlace, 0.0039882, 0.0110927, " V"},
    ChannelRow{2004, "ENG_CHRG_I", R::TwoPlace, 0.0013159, 0.003218, " A"},
    ChannelRow{2005, "ENG_DISCHRG_I", R::TwoPlace, 0.001316, -0.000897, " A"},
    ChannelRow{2007, "REG_BUS_5V", R::TwoPlace, 0.0024155, 0.0, " V"},
    ChannelRow{2008, "PCU_UNIT", R::Decimal},
    ChannelRow{2020, "ENG_I_5V_PS1", R::TwoPlace, kI5Scale, kI5Offset, " A"},
    ChannelRow{2021, "ENG_I_5V_PS2", R::TwoPlace, kI5Scale, kI5Offset, " A"},
    ChannelRow{2046, "I_UNREG_12V_1", R::TwoPlace, 0.0006267, -0.086456, " A"},
    ChannelRow{2112, "TMP_ANTpan_C", R::TwoPlace, kTempScale, kTempOffset, " C"},
    ChannelRow{2117, "TMP_COLDpan_C", R::TwoPlace, kTempScale, kTempOffset, " C"},
    ChannelRow{2125, "TMP_BAT", R::TwoPlace, kTempScale, kTempOffset, " C"},
    ChannelRow{2129, "TMP_TRANS", R::TwoPlace, kTempScale, kTempOffset, " C"},
    ChannelRow{2150, "ENG_MAX_DEP_OF_DI", R::RoundedInteger, kChargeScale, 0.0},
    ChannelRow{2151, "ENG_TOT_CHRG", R::RoundedInteger, kChargeScale, kChargeOffset},
    ChannelRow{2152, "ENG_MAX_CHRG", R::RoundedInteger, kChargeScale, kChargeOffset},
    ChannelRow{2200, "ENG_PDU_STT", R::Decimal},
    ChannelRow{2201, "ENG_PWR_STAT", R::Decimal},
    ChannelRow{2500, "DD_OVER_SEC_CNT", R::Decimal},
    ChannelRow{2501, "EDC_SINGLE", R::Decimal},
    ChannelRow{2502, "EDC_DOUBLE", R::Decimal},
};

// Channels not in the table.
inline constexpr ChannelRow kUnknownChannel{0, "?", R::Decimal};

// Whether the channel's value is a number at all, not a block of bytes shown in hex.
constexpr bool HasNumber(const ChannelRow& row) {
    return row.rule != ChannelRule::HexTail && row.rule != ChannelRule::Bytes68;
}

// The unit without the blank the text puts before it ("V"); empty when the channel has none.
constexpr std::string_view UnitOf(const ChannelRow& row) {
    std::string_view unit = row.unit;
    while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
    return unit;
}

// Each channel's row, straight from its number (the numbers are small): 0 for none, else the
// row's index + 1. Read once per telemetry line.
inline constexpr std::int32_t kHighestChannel = kChannelTable.back().channel;
inline constexpr auto kChannelRows = [] {
    static_assert(kChannelTable.size() < 255 && kChannelTable.front().channel >= 0);
    std::array<std::uint8_t, kHighestChannel + 1> rows{};
    for (std::size_t i = 0; i < kChannelTable.size(); ++i)
        rows[static_cast<std::size_t>(kChannelTable[i].channel)] = static_cast<std::uint8_t>(i + 1);
    return rows;
}();

constexpr const ChannelRow& FindChannel(std::int32_t channel) {
    if (channel < 0 || channel > kHighestChannel) return kUnknownChannel;
    const std::uint8_t row = kChannelRows[static_cast<std::size_t>(channel)];
    return row == 0 ? kUnknownChannel : kChannelTable[row - 1];
}

static_assert(
    [] {
        for (std::size_t i = 1; i < kChannelTable.size(); ++i)
            if (kChannelTable[i - 1].channel >= kChannelTable[i].channel) return false;
        return true;
    }(),
    "the channel table must stay in channel order");

}  // namespace novarik
