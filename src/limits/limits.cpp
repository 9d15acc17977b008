// SPDX-License-Identifier: GPL-3.0-or-later
#include "limits/limits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "files/user_files.hpp"
#include "formatting/number_text.hpp"
#include "limits/shipped_limits.hpp"
#include "protocol/beacon.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

namespace {

// Splits at spaces, tabs and carriage returns, so lines ending in CR LF read the same as those
// ending in LF. The words are views into the caller's text, which must outlive them. A blank line
// gives an empty list, which ParseLimits skips.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The whole word must be the number: "3x", an empty word and one too large for an int give none. A
// minus sign is accepted, so callers check the range themselves.
std::optional<int> WholeNumber(std::string_view word) {
    int n = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
    if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return n;
}

// What a name in a limits file stands for; none for a name the program does not know.
std::optional<LimitTarget> TargetOf(std::string_view name) {
    LimitTarget t;
    // Status bits are tried first, then beacon fields, channel numbers and channel names.
    // "status1.10" leaves "10" after the prefix and becomes word 1, bit 10; "status1.16" ends the
    // search at once instead of being tried as another name.
    for (int word : {1, 2}) {
        const std::string prefix = "status" + std::to_string(word) + ".";
        if (name.substr(0, prefix.size()) != prefix) continue;
        const auto bit = WholeNumber(name.substr(prefix.size()));
        if (!bit || *bit < 0 || *bit > 15) return std::nullopt;
        t.kind = LimitTarget::StatusBit;
        t.word = word;
        t.bit = *bit;
        return t;
    }
    if (const auto field = FindBeaconField(name)) {
        t.kind = LimitTarget::BeaconField;
        t.field = *field;
        return t;
    }
    // The kind stays at its default, Channel. Whether the table holds such a number is not asked
    // here; Parse refuses one that it lacks.
    if (const auto number = WholeNumber(name); number && *number >= 0) {
        t.channel = *number;
        return t;
    }
    for (const ChannelRow& row : kChannelTable)
        if (row.name == name) {
            t.channel = row.channel;
            return t;
        }
    return std::nullopt;
}

// Turns the words of one line into a rule. Faults leave through Refuse, which throws, so a rule
// that is returned has passed its checks; its bounds still await Prepare.
class LineParser {
  public:
    LineParser(const std::string& source, int line) : source_(source), line_(line) {}

    [[noreturn]] void Refuse(const std::string& reason) const {
        throw LimitsError(source_, line_, reason);
    }

    std::optional<double> Limit(std::string_view word, std::string_view what) const {
        if (word == "-") return std::nullopt;
        double v = 0.0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
        // from_chars reads "inf" and "nan" as numbers, so isfinite has to turn them away; "-" is
        // the one way to leave a limit out.
        if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(v))
            Refuse(std::string(what) + " '" + std::string(word) + "' is not a number");
        return v;
    }

    // Needs at least one word, since the name is read without a check.
    LimitRule Parse(const std::vector<std::string_view>& words) const {
        LimitRule rule;
        rule.name = std::string(words[0]);
        rule.line = line_;
        const auto target = TargetOf(words[0]);
        if (!target)
            Refuse("unknown name '" + rule.name +
                   "': neither a channel, a beacon field nor a status bit (status1.N, status2.N, "
                   "N from 0 to 15)");
        rule.target = *target;
        if (target->kind == LimitTarget::Channel) {
            // A miss is told by the address of the row returned. It can happen for a channel given
            // by number, as a name was already found in the table.
            const ChannelRow& row = FindChannel(target->channel);
            if (&row == &kUnknownChannel)
                Refuse("channel " + rule.name + " is not in the decoder's table of channels");
            // Its alarms carry the channel's name, however the file names it.
            rule.name = std::string(row.name);
        }
        const bool bit = target->kind == LimitTarget::StatusBit;
        std::size_t i = 1;
        if (bit) {
            // Takes pairs in either order and stops at the first other word. For "status1.10
            // red_when 1 persist 3" it ends with i at 3, where the persist loop goes on.
            while (i < words.size() && (words[i] == "red_when" || words[i] == "yellow_when")) {
                if (i + 1 >= words.size()) Refuse(std::string(words[i]) + " wants 0 or 1");
                const auto state = WholeNumber(words[i + 1]);
                if (!state || (*state != 0 && *state != 1))
                    Refuse(std::string(words[i]) + " wants 0 or 1, not '" +
                           std::string(words[i + 1]) + "'");
                auto& when = words[i] == "red_when" ? rule.redWhen : rule.yellowWhen;
                if (when) Refuse(std::string(words[i]) + " is given twice for '" + rule.name + "'");
                when = *state;
                i += 2;
            }
            if (!rule.redWhen && !rule.yellowWhen)
                Refuse("a status bit takes red_when 0|1 or yellow_when 0|1");
            // Prepare tests red first, so with both on one state the yellow would never show.
            if (rule.redWhen && rule.yellowWhen && *rule.redWhen == *rule.yellowWhen)
                Refuse("red_when and yellow_when name the same state");
        } else {
            // Comes before the count of words, so that "PCU_BAT_V red_when 1" is told what is
            // wrong with it and not merely that limits are lacking.
            if (words.size() > 1 && (words[1] == "red_when" || words[1] == "yellow_when"))
                Refuse(std::string(words[1]) + " is for status bits; give '" + rule.name +
                       "' four limits");
            if (words.size() < 5)
                Refuse(
                    "expected four limits (yellow_low yellow_high red_low red_high), '-' "
                    "for none");
            rule.yellowLow = Limit(words[1], "yellow_low");
            rule.yellowHigh = Limit(words[2], "yellow_high");
            rule.redLow = Limit(words[3], "red_low");
            rule.redHigh = Limit(words[4], "red_high");
            i = 5;
            Check(rule);
        }
        while (i < words.size()) {
            if (words[i] != "persist") Refuse("unknown word '" + std::string(words[i]) + "'");
            // A "persist" that ends the line has no word after it and is refused like a bad
            // number.
            const auto n = i + 1 < words.size() ? WholeNumber(words[i + 1]) : std::nullopt;
            if (!n || *n < 1) Refuse("persist wants a whole number of values, 1 or more");
            rule.persist = *n;
            i += 2;
        }
        return rule;
    }

  private:
    // A limit left out skips its comparisons, and equal limits pass: with yellow_low equal to
    // red_low the low side goes straight from fine to red. Together the comparisons of a low limit
    // with a high one keep fineLo at or below fineHi once Prepare has run.
    void Check(const LimitRule& r) const {
        if (!r.yellowLow && !r.yellowHigh && !r.redLow && !r.redHigh)
            Refuse("'" + r.name + "' sets no limit");
        if (r.yellowLow && r.yellowHigh && *r.yellowLow > *r.yellowHigh)
            Refuse("yellow_low is above yellow_high");
        if (r.redLow && r.redHigh && *r.redLow > *r.redHigh) Refuse("red_low is above red_high");
        // Yellow warns before red: its limits lie within the red ones.
        if (r.yellowLow && r.redLow && *r.yellowLow < *r.redLow)
            Refuse("yellow_low is below red_low: yellow limits lie within the red ones");
        if (r.yellowHigh && r.redHigh && *r.yellowHigh > *r.redHigh)
            Refuse("yellow_high is above red_high: yellow limits lie within the red ones");
        // Catches limits that share neither side nor colour. With only yellow_low 60 and red_high
        // 50, every number would lie below the one or above the other, and none could be fine.
        if (r.yellowLow && r.redHigh && *r.yellowLow > *r.redHigh)
            Refuse("yellow_low is above red_high: yellow limits lie within the red ones");
        if (r.yellowHigh && r.redLow && *r.yellowHigh < *r.redLow)
            Refuse("yellow_high is below red_low: yellow limits lie within the red ones");
    }

    const std::string& source_;
    int line_;
};

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view LevelName(Level level) {
    switch (level) {
        case Level::Red:
            return "red";
        case Level::Yellow:
            return "yellow";
        case Level::Ok:
            break;
    }
    return "ok";
}

namespace {

// The bound a value is compared with so that it is judged as it is written: every value whose
// text is the limit's is at the limit, and so inside. Of the doubles written as the limit is,
// the smallest (a low limit) or the largest (a high one).
double AsWritten(double limit, bool low) {
    // Infinity stands for a limit left out and stays as it is. Zero has no finite logarithm to
    // take a digit's size from.
    if (!std::isfinite(limit) || limit == 0.0) return limit;
    char a[kNumberTextRoom], b[kNumberTextRoom];
    const std::string_view text(a, static_cast<std::size_t>(PutValueText(a, limit) - a));
    // Each trial is written into b, because text is a view into a and must keep the limit's own
    // digits.
    auto same = [&](double v) { return std::string_view(b, PutValueText(b, v) - b) == text; };
    // They lie within half a unit of the twelfth digit; found to the last bit from there.
    const double half = 0.5 * std::pow(10.0, std::floor(std::log10(std::abs(limit))) - 11);
    const double out = low ? -kInfinity : kInfinity;
    // A first guess: for a high limit of 14.6 the twelfth digit is worth 1e-10, so edge starts at
    // 14.60000000005. The first loop steps outward past the last double with the same text, the
    // second steps back onto it. Below a low limit of 10 the digits are finer, so the guess lies
    // too far out and the second loop does the work. It ends because the limit itself matches.
    double edge = low ? limit - half : limit + half;
    while (same(edge)) edge = std::nextafter(edge, out);
    while (!same(edge)) edge = std::nextafter(edge, -out);
    return edge;
}

}  // namespace

// Must run after the limits are set and before Judge is used; a later change to a limit needs it
// again.
void LimitRule::Prepare() {
    redLo = AsWritten(redLow.value_or(-kInfinity), true);
    redHi = AsWritten(redHigh.value_or(kInfinity), false);
    yellowLo = AsWritten(yellowLow.value_or(-kInfinity), true);
    yellowHi = AsWritten(yellowHigh.value_or(kInfinity), false);
    const bool bit = target.kind == LimitTarget::StatusBit;
    // The fine band is the inner pair of bounds: yellow 0 to 40 within red -10 to 50 gives about 0
    // to 40. For a status bit the ends are swapped infinities, so no value falls inside.
    fineLo = bit ? kInfinity : std::max(redLo, yellowLo);
    fineHi = bit ? -kInfinity : std::min(redHi, yellowHi);
    for (int state : {0, 1})
        bitLevel[state] = redWhen && state == *redWhen         ? Level::Red
                          : yellowWhen && state == *yellowWhen ? Level::Yellow
                                                               : Level::Ok;
}

// Compares with the widened bound, as Judge does, but returns the limit as the file gives it. With
// red limits 11.2 and 14.6, a red 11.0 gives 11.2 and a red 15 gives 14.6. The high side is
// assumed, not tested, so the level should be one the value was judged at.
double LimitRule::LimitCrossed(double v, Level level) const {
    if (target.kind == LimitTarget::StatusBit) return v != 0.0 ? 1.0 : 0.0;
    const auto& low = level == Level::Red ? redLow : yellowLow;
    const auto& high = level == Level::Red ? redHigh : yellowHigh;
    if (low && v < (level == Level::Red ? redLo : yellowLo)) return *low;
    return high.value_or(v);
}

Limits ParseLimits(std::string_view text, const std::string& source) {
    Limits limits;
    limits.source = source;
    limits.text = std::string(text);
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack its newline. npos + 1 wraps to 0, so without this case the same
        // text would come round for ever.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Counts blank and comment lines too, so that messages name the line an editor shows.
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        const auto words = Words(line);
        if (words.empty()) continue;
        LineParser parser(source, number);
        LimitRule rule = parser.Parse(words);
        // Compares targets, not names, so a channel given once by number and once by name is
        // caught. The lookups in Limits return the first match and rely on this.
        for (const LimitRule& earlier : limits.rules)
            if (earlier.target == rule.target)
                parser.Refuse("'" + rule.name + "' has a rule already, on line " +
                              std::to_string(earlier.line));
        rule.Prepare();
        limits.rules.push_back(std::move(rule));
    }
    return limits;
}

std::string_view ShippedLimitsText() {
    return kShippedLimits;
}

std::string UserLimitsPath() {
    return UserConfigFile("limits.txt");
}

Limits LoadLimits(const std::optional<std::string>& file) {
    std::string path = file.value_or(UserLimitsPath());
    // Only the user's own file may be absent. A file that was asked for goes on to the checks
    // below and throws if it is missing.
    if (!file && (path.empty() || !IsRegularFile(path)))
        return ParseLimits(kShippedLimits, std::string(kShippedLimitsName));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw LimitsError(path, 0, std::strerror(errno));
    // Checked before opening, since opening a named pipe would wait for a writer.
    if (!S_ISREG(st.st_mode)) throw LimitsError(path, 0, "is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) throw LimitsError(path, 0, std::strerror(errno));
    // Read a block at a time and refused as soon as a line or the file is longer than any
    // limits file needs, so that a huge one never takes the memory.
    std::string text;
    // Kept across blocks, so a line that straddles two of them is measured whole.
    std::size_t lineLength = 0;
    int lines = 1;
    char block[65536];
    // The last, short block makes read fail while gcount still tells of its bytes; the next turn
    // gets none and ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        const std::string_view got(block, static_cast<std::size_t>(in.gcount()));
        for (const char c : got) {
            if (c == '\n') {
                ++lines;
                lineLength = 0;
                continue;
            }
            // A message that quoted the line would end at it.
            if (c == '\0') throw LimitsError(path, lines, "holds a NUL byte");
            // The newline is not counted: 4096 bytes pass and the next one throws.
            if (++lineLength > kMaxLimitsLine)
                throw LimitsError(path, lines,
                                  "is longer than " + std::to_string(kMaxLimitsLine) + " bytes");
        }
        text.append(got);
        // Checked after each block, so text outgrows the cap by at most one block before the file
        // is refused.
        if (text.size() > kMaxLimitsFile)
            throw LimitsError(path, 0,
                              "is larger than " + std::to_string(kMaxLimitsFile >> 20) + " MiB");
    }
    // The end of the file does not set bad, a read error does. Without this test a file cut short
    // by an error would be parsed as if complete.
    if (in.bad()) throw LimitsError(path, 0, "cannot be read");
    return ParseLimits(text, path);
}

}  // namespace novarik
