// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Limits: which values of a channel, a beacon field or a status bit are fine, which want a look
// (yellow) and which are an alarm (red). Read from a plain text file, one rule per line:
//
//   # name             yellow_low  yellow_high  red_low  red_high  [persist N]
//   PCU_BAT_V          11.8        14.2         11.2     14.6
//   TMP_BAT            0           40           -10      50        persist 3
//   status1.10         red_when 1
//
// A limit may be "-" (none); a value exactly at a limit is inside. "persist N" raises a level
// only after N values in a row beyond it; the first value back inside clears it.

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace novarik {

enum class Level : std::uint8_t { Ok = 0, Yellow = 1, Red = 2 };
// "ok", "yellow", "red".
std::string_view LevelName(Level level);

// What a rule judges.
struct LimitTarget {
    enum Kind : std::uint8_t { Channel, BeaconField, StatusBit } kind = Channel;
    std::int32_t channel = 0;  // Channel: its number
    std::size_t field = 0;     // BeaconField: its index in kBeaconFields
    int word = 1, bit = 0;     // StatusBit: status1 or status2, bit 0 the lowest

    bool operator==(const LimitTarget&) const = default;
};

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct LimitRule {
    std::string name;  // as the file writes it; a channel's name where it gives the number
    LimitTarget target;
    std::optional<double> yellowLow, yellowHigh, redLow, redHigh;
    std::optional<int> yellowWhen, redWhen;  // a status bit's state that is yellow or red
    int persist = 1;
    int line = 0;  // in its file

    // The limits as bounds, infinite where left out, widened to every value written as the
    // limit is (twelve significant digits): a value shown at a limit is inside. A status bit's
    // level for each state.
    double redLo = -kInfinity, redHi = kInfinity, yellowLo = -kInfinity, yellowHi = kInfinity;
    Level bitLevel[2] = {Level::Ok, Level::Ok};
    // The values Judge finds fine, NaN aside: those within [fineLo, fineHi]. Empty for a status
    // bit, whose states Judge reads otherwise.
    double fineLo = kInfinity, fineHi = -kInfinity;

    // The level of one value, without persistence (after Prepare).
    Level Judge(double value) const {
        if (target.kind == LimitTarget::StatusBit) return bitLevel[value != 0.0 ? 1 : 0];
        if (value < redLo || value > redHi) return Level::Red;
        if (value < yellowLo || value > yellowHi) return Level::Yellow;
        return Level::Ok;
    }
    // Makes the limits the plain bounds that Judge compares with.
    void Prepare();
    // The limit a value at `level` crossed (for a status bit: the state).
    double LimitCrossed(double value, Level level) const;
};

struct Limits {
    std::string source;  // the file the rules come from
    std::string text;    // its text, as read
    std::vector<LimitRule> rules;

    // The rule that judges a channel, a beacon field (its index in kBeaconFields) or a status
    // bit, if one does: a file gives each at most one.
    const LimitRule* RuleOfChannel(std::int32_t channel) const {
        return Find([&](const LimitTarget& t) {
            return t.kind == LimitTarget::Channel && t.channel == channel;
        });
    }
    const LimitRule* RuleOfField(std::size_t field) const {
        return Find([&](const LimitTarget& t) {
            return t.kind == LimitTarget::BeaconField && t.field == field;
        });
    }
    const LimitRule* RuleOfBit(int word, int bit) const {
        return Find([&](const LimitTarget& t) {
            return t.kind == LimitTarget::StatusBit && t.word == word && t.bit == bit;
        });
    }

  private:
    template <typename Match>
    const LimitRule* Find(Match match) const {
        for (const LimitRule& r : rules)
            if (match(r.target)) return &r;
        return nullptr;
    }
};

// A limits file that cannot be used: the file, the line (0: the file as a whole) and why.
class LimitsError : public std::runtime_error {
  public:
    LimitsError(const std::string& file, int line, const std::string& reason)
        : std::runtime_error(file + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": " +
                             reason),
          where_(file + (line > 0 ? ":" + std::to_string(line) : std::string())),
          reason_(reason) {}
    // "file:line" (or the file), and why.
    const std::string& Where() const { return where_; }
    const std::string& Reason() const { return reason_; }

  private:
    std::string where_, reason_;
};

// The rules of a limits file's text; throws LimitsError naming `source` and the line.
Limits ParseLimits(std::string_view text, const std::string& source);

// More than any limits file needs: LoadLimits refuses a longer line or a larger file unread
// (limits kept in an archive are read as they were stored).
inline constexpr std::size_t kMaxLimitsLine = 4096;
inline constexpr std::size_t kMaxLimitsFile = 1 << 20;

// The limits shipped with the program, for NOVARIK-1B.
std::string_view ShippedLimitsText();
inline constexpr std::string_view kShippedLimitsName = "the shipped limits";

// The user's own limits file: $XDG_CONFIG_HOME/novarik/limits.txt, or
// ~/.config/novarik/limits.txt.
std::string UserLimitsPath();

// The limits a run uses: the file given (--limits), else the user's own file when there is
// one, else the shipped ones. A file that cannot be read or parsed throws LimitsError.
Limits LoadLimits(const std::optional<std::string>& file);

}  // namespace novarik
