// SPDX-License-Identifier: GPL-3.0-or-later
#include "limits/limits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "formatting/number_text.hpp"
#include "limits/limit_checker.hpp"
#include "protocol/beacon.hpp"
#include "protocol/status_bits.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

// Follows limits from text to alarm: lines are parsed or refused, values judged against the
// resulting rules, and records fed to a checker whose alarms a listener writes down as text. Short
// texts go through one parsing helper that names them "limits.txt", so expected refusals begin
// with that name. Checker tests add the listener first, then pass records in frame order; those
// that must see open alarms closed also call End. The loading tests write files in a temporary
// directory, and one of them also changes XDG_CONFIG_HOME for the process and puts it back. The
// last test decodes one large log with different thread counts and compares the alarms.
Limits Parse(const std::string& text) {
    return ParseLimits(text, "limits.txt");
}

TEST(Limits, ValuesAtEachLimitAreInside) {
    // The four columns are yellow low, yellow high, red low and red high. A '-' leaves its limit
    // unset, so the second rule has no lower bound and judges even -1000.0 as Ok.
    const Limits limits = Parse(
        "PCU_BAT_V 11.8 14.2 11.2 14.6\n"
        "TMP_BAT - 40 - 50\n");
    struct Case {
        std::size_t rule;
        double value;
        Level level;
    };
    // Limits belong to the better side: 11.2 is below yellow low 11.8 but not below red low 11.2,
    // so it is Yellow, and 11.1999 is the first listed value that is Red.
    for (const Case& c : std::vector<Case>{
             {0, 11.8, Level::Ok},
             {0, 11.7999, Level::Yellow},
             {0, 11.2, Level::Yellow},
             {0, 11.1999, Level::Red},
             {0, 14.2, Level::Ok},
             {0, 14.2001, Level::Yellow},
             {0, 14.6, Level::Yellow},
             {0, 14.6001, Level::Red},
             {0, 12.5, Level::Ok},
             {1, -1000.0, Level::Ok},
             {1, 40.0, Level::Ok},
             {1, 40.5, Level::Yellow},
             {1, 50.5, Level::Red},
         }) {
        EXPECT_EQ(limits.rules[c.rule].Judge(c.value), c.level)
            << limits.rules[c.rule].name << " at " << c.value;
    }
    // The level selects the yellow or red pair, and the value selects the side: 11.0 at Red
    // crossed red low 11.2, while 14.3 at Yellow crossed yellow high 14.2.
    EXPECT_EQ(limits.rules[0].LimitCrossed(11.0, Level::Red), 11.2);
    EXPECT_EQ(limits.rules[0].LimitCrossed(14.3, Level::Yellow), 14.2);
}

// A value is judged as the exports write it: one whose twelve significant digits are the
// limit's is at the limit (the calibrations leave binary noise below them), and the next value
// that can be written otherwise is beyond.
TEST(Limits, AValueWrittenAsTheLimitIsAtTheLimit) {
    for (const char* limit : {"-2.2760043", "12.7533917", "0.0039882", "-0.086456", "1500",
                              "123456789012", "4.96e-05"}) {
        // The same number is both yellow low and yellow high, so only values written like it are
        // Ok. With both red limits unset, anything outside can be no worse than Yellow.
        const Limits limits = Parse("PCU_BAT_V " + std::string(limit) + " " + limit + " - -\n");
        const LimitRule& r = limits.rules[0];
        const double at = std::strtod(limit, nullptr);
        char text[kNumberTextRoom], shown[kNumberTextRoom];
        const std::string written(text, PutValueText(text, at));
        // The list must hold limits spelled as PutValueText writes them, since the texts compared
        // below are all measured against this one.
        ASSERT_EQ(written, limit);
        // Every double written as the limit is inside, from the first to the last.
        for (const double v :
             {r.yellowLo, r.yellowHi, std::nextafter(at, 0.0), std::nextafter(at, 2 * at)}) {
            // yellowLo and yellowHi are not the parsed number itself but the outermost doubles
            // that still share its text. The two nextafter calls step towards zero and away from
            // it, so they reach both neighbours for negative limits too.
            EXPECT_EQ(std::string(shown, PutValueText(shown, v)), written) << limit;
            EXPECT_EQ(r.Judge(v), Level::Ok) << limit << " as " << v;
        }
        for (const double v :
             {std::nextafter(r.yellowLo, -kInfinity), std::nextafter(r.yellowHi, kInfinity)}) {
            // One double further out already has another text. The steps go to minus and plus
            // infinity, not relative to zero, because yellowLo is the lower end for negative
            // limits as well.
            EXPECT_NE(std::string(shown, PutValueText(shown, v)), written) << limit;
            EXPECT_EQ(r.Judge(v), Level::Yellow) << limit << " as " << v;
        }
    }
    // A calibrated value of PCU_BAT_V whose text is the limit's.
    const double calibrated = 0.0039882 * 3195 + 0.0110927;
    // In decimals 0.0039882 * 3195 is 12.742299, and adding 0.0110927 gives 12.7533917, the limit
    // itself. The binary result may fall a few bits lower, which a plain comparison with the low
    // limit would call Yellow.
    const Limits limits = Parse("PCU_BAT_V 12.7533917 - - -\n");
    EXPECT_EQ(limits.rules[0].Judge(calibrated), Level::Ok);
    // The limit reported is the number as written in the file, not the widened edge that Judge
    // compares with.
    EXPECT_EQ(limits.rules[0].LimitCrossed(12.7, Level::Yellow), 12.7533917);
}

TEST(Limits, NamesAreChannelsFieldsAndStatusBits) {
    const Limits limits = Parse(
        "# a comment, then a blank line\n"
        "\n"
        "2125 0 40 -10 50   # TMP_BAT by its number\n"
        "battery_voltage 11.8 14.2 11.2 14.6 persist 2\n"
        "status2.4 yellow_when 1\n"
        "status1.12 red_when 0\n");
    ASSERT_EQ(limits.rules.size(), 4u);
    EXPECT_EQ(limits.rules[0].target.kind, LimitTarget::Channel);
    // A channel may be given by number or by name; both lead to the same target, and the rule
    // takes the table's name in either case.
    EXPECT_EQ(limits.rules[0].target.channel, 2125);
    EXPECT_EQ(limits.rules[0].name, "TMP_BAT") << "alarms carry the channel's name";
    EXPECT_EQ(limits.rules[1].target.kind, LimitTarget::BeaconField);
    // For a beacon field the target holds an index into kBeaconFields, so reordering that table
    // changes what a stored index means.
    EXPECT_EQ(kBeaconFields[limits.rules[1].target.field].name, "battery_voltage");
    EXPECT_EQ(limits.rules[1].persist, 2);
    EXPECT_EQ(limits.rules[2].target.kind, LimitTarget::StatusBit);
    // A status bit's rule judges the bit's value, 0 or 1: with yellow_when 1 a set bit is Yellow
    // and a clear one Ok.
    EXPECT_EQ(limits.rules[2].Judge(1), Level::Yellow);
    EXPECT_EQ(limits.rules[2].Judge(0), Level::Ok);
    EXPECT_EQ(limits.rules[3].Judge(0), Level::Red);
    EXPECT_EQ(limits.rules[3].line, 6);
}

TEST(Limits, BadLinesAreRefusedWithTheirLine) {
    struct Case {
        std::string text, message;
    };
    // Where a line breaks more than one rule, the expected message fixes which is reported: "0 40
    // 50 -10" also has yellow_low below red_low, yet the crossed red pair is named. '4O' ends in
    // the letter O, and 'nan' is refused although strtod would read it. The last case shows that
    // 2125 and TMP_BAT count as one target.
    for (const Case& c : std::vector<Case>{
             {"BATTERY 1 2 0 3", "limits.txt:1: unknown name 'BATTERY'"},
             {"# fine\nTMP_BAT 40 0 -10 50", "limits.txt:2: yellow_low is above yellow_high"},
             {"TMP_BAT 0 40 50 -10", "limits.txt:1: red_low is above red_high"},
             {"TMP_BAT -20 40 -10 50", "limits.txt:1: yellow_low is below red_low"},
             {"TMP_BAT 0 60 -10 50", "limits.txt:1: yellow_high is above red_high"},
             {"TMP_BAT 0 4O -10 50", "limits.txt:1: yellow_high '4O' is not a number"},
             {"TMP_BAT 0 40 -10 nan", "limits.txt:1: red_high 'nan' is not a number"},
             {"TMP_BAT 0 40 -10", "limits.txt:1: expected four limits"},
             {"TMP_BAT 0 40 -10 50 persistence 3", "limits.txt:1: unknown word 'persistence'"},
             {"TMP_BAT 0 40 -10 50 persist 0", "limits.txt:1: persist wants a whole number"},
             {"TMP_BAT - - - -", "limits.txt:1: 'TMP_BAT' sets no limit"},
             {"status1.16 red_when 1", "limits.txt:1: unknown name 'status1.16'"},
             {"status1.3 red_when 2", "limits.txt:1: red_when wants 0 or 1, not '2'"},
             {"status1.3 1 2 0 3", "limits.txt:1: a status bit takes red_when"},
             {"TMP_BAT red_when 1", "limits.txt:1: red_when is for status bits"},
             {"status1.1 red_when 1 red_when 0",
              "limits.txt:1: red_when is given twice for 'status1.1'"},
             {"status2.0 yellow_when 1 red_when 0 yellow_when 0",
              "limits.txt:1: yellow_when is given twice"},
             {"9999 0 1 - -", "limits.txt:1: channel 9999 is not in the decoder's table"},
             {"2125 0 40 -10 50\n\nTMP_BAT 0 40 -10 50",
              "limits.txt:3: 'TMP_BAT' has a rule already, on line 1"},
         }) {
        try {
            Parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const LimitsError& e) {
            // Only the start of the message is compared, so the expected texts may stop before any
            // further explanation. A message shorter than expected still fails, because substr
            // then returns just what there is.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
        }
    }
}

// Alarms as a listener hears them: "+red@3" raised by the third value, "~yellow@4" its level
// changed by the fourth, "-@5" cleared by the fifth, "-pass" open when its pass ended; and
// each ended alarm's highest level and when it was reached, "^red@3".
class Heard final : public AlarmListener {
  public:
    void Raised(const Alarm& a) override {
        events += "+" + std::string(LevelName(a.level)) + "@" + std::to_string(a.frame) + " ";
    }
    void LevelChanged(const Alarm&, const AlarmStep& step) override {
        events += "~" + std::string(LevelName(step.level)) + "@" + std::to_string(step.frame) + " ";
    }
    void Ended(const Alarm& a) override {
        // clearedFrame is dereferenced only when the alarm did not end with its pass, so the
        // checker must have filled it in for any other ended alarm.
        events +=
            a.passEnded ? std::string("-pass ") : "-@" + std::to_string(*a.clearedFrame) + " ";
        highest += "^" + std::string(LevelName(a.highest.level)) + "@" +
                   std::to_string(a.highest.frame) + " ";
    }
    // Each entry ends in a space, hence the trailing spaces in the expected strings. highest grows
    // only in Ended, so it lists alarms in the order they end and stays empty while one is open.
    std::string events, highest;
};

// A value of NaN stands for a gap of two hours, between passes.
Heard AlarmsHeard(const Limits& limits, const std::vector<double>& values,
                  SampleValue kind = SampleValue::Number) {
    LimitChecker checker(limits);
    Heard heard;
    checker.AddListener(&heard);
    std::uint64_t frame = 0;
    std::uint32_t time = 1000;
    for (double v : values) {
        if (std::isnan(v)) {
            // A gap moves the clock but takes no frame number: in {55, 55, gap, 55, 20} the value
            // after the gap is frame 3.
            time += 7200;
            continue;
        }
        SampleRecord s;
        s.frame = ++frame;
        // Values lie 4 seconds apart, far less than the 7200 of a gap, so only a NaN splits the
        // values into passes.
        s.time = time += 4;
        // This is the number of TMP_BAT, so only rules on that channel can judge the values given
        // to this helper.
        s.channel = 2125;
        s.kind = kind;
        s.value = v;
        checker.OnSample(s);
    }
    // End closes an alarm that is still open, which the listener hears as "-pass": {20, 55} gives
    // "+red@2 -pass ".
    checker.End();
    return heard;
}

std::string Alarms(const Limits& limits, const std::vector<double>& values,
                   SampleValue kind = SampleValue::Number) {
    return AlarmsHeard(limits, values, kind).events;
}

TEST(LimitChecker, OneAlarmPerExcursionWhoseLevelRisesAndFalls) {
    // yellow beyond 40, red beyond 50
    constexpr double kGap = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        int persist;
        std::vector<double> values;
        std::string events, highest;
    };
    // persist counts values in a row at a level or worse. With persist 3, {55, 55, 45, 55, 55, 55}
    // is beyond yellow three times by frame 3 but red only twice, so yellow is raised; the 45
    // restarts the red count, and frames 4 to 6 complete it at frame 6. Clearing does not wait:
    // one value inside the limits ends the alarm, as in {45, 45, 45, 20}.
    for (const Case& c : std::vector<Case>{
             {1, {20, 45, 20}, "+yellow@2 -@3 ", "^yellow@2 "},
             {1, {20, 45, 55, 45, 20}, "+yellow@2 ~red@3 ~yellow@4 -@5 ", "^red@3 "},
             {1, {20, 55, 45, 20}, "+red@2 ~yellow@3 -@4 ", "^red@2 "},
             {3, {45, 45, 20, 45}, "", ""},
             {3, {45, 45, 45, 20}, "+yellow@3 -@4 ", "^yellow@3 "},
             {3, {55, 55, 45, 55, 55, 55}, "+yellow@3 ~red@6 -pass ", "^red@6 "},
             {3, {45, 45, 45, 55, 55, 55, 20}, "+yellow@3 ~red@6 -@7 ", "^red@6 "},
             {2, {55, 55, 20, 55}, "+red@2 -@3 ", "^red@2 "},
             // A pass's end ends its alarms; the next pass counts persist afresh.
             {1, {55, 55, kGap, 55, 20}, "+red@1 -pass +red@3 -@4 ", "^red@1 ^red@3 "},
             {2, {55, kGap, 55, 20}, "", ""},
             {1, {20, 55}, "+red@2 -pass ", "^red@2 "},
         }) {
        // The text has no newline at its end; the last line of a limits file counts without one.
        const Limits limits = Parse("TMP_BAT 0 40 -10 50 persist " + std::to_string(c.persist));
        std::string values;
        for (double v : c.values)
            values += std::isnan(v) ? "gap " : std::to_string(static_cast<int>(v)) + " ";
        const Heard heard = AlarmsHeard(limits, c.values);
        EXPECT_EQ(heard.events, c.events) << "persist " << c.persist << ": " << values;
        EXPECT_EQ(heard.highest, c.highest) << "persist " << c.persist << ": " << values;
    }
}

TEST(LimitChecker, TextsNeverAlarm) {
    // 100 is beyond red high 50 and would alarm as a number, so it is the kind alone that keeps
    // both samples out.
    EXPECT_EQ(Alarms(Parse("TMP_BAT 0 40 -10 50"), {100, 100}, SampleValue::Text), "");
}

TEST(LimitChecker, StatusBitsAndBeaconFieldsAreJudgedOnEveryBeacon) {
    const Limits limits = Parse(
        "status1.10 red_when 1\n"
        "battery_voltage 11.8 14.2 11.2 14.6\n");
    LimitChecker checker(limits);
    Heard heard;
    checker.AddListener(&heard);
    struct Beacon {
        std::uint16_t status1;
        std::int32_t voltageRaw;
    };
    // 2950 gives about 11.78 V; 3100 about 12.37 V
    std::uint64_t frame = 0;
    // A frame short of its words (the fourth) is no measurement: it neither raises nor clears.
    for (const Beacon& b :
         std::vector<Beacon>{{0, 3100}, {1 << 10, 3100}, {1 << 10, 2950}, {0, 0}, {0, 3100}}) {
        BeaconEntry e;
        e.Status1 = b.status1;
        e.BatteryVoltageRaw = b.voltageRaw;
        BeaconRecord r;
        r.frame = ++frame;
        r.knownLayout = true;
        // The zero voltage marks the short frame. Its Status1 is zero too, so if it were judged it
        // would clear the red alarm at frame 4 instead of frame 5.
        r.isShort = b.voltageRaw == 0;
        // The record only points to the entry, which lives for this one turn of the loop, so the
        // checker must finish with it before OnBeacon returns.
        r.entry = &e;
        checker.OnBeacon(r);
    }
    // Bit 10 is set from frame 2 and raises red; at frame 3 the voltage of about 11.78 falls below
    // 11.8 and raises yellow beside it. Frame 5 has the bit clear and about 12.37 V, so both
    // alarms end there.
    EXPECT_EQ(heard.events, "+red@2 +yellow@3 -@5 -@5 ");
    EXPECT_EQ(checker.RedAlarms(), 1u);
    EXPECT_EQ(checker.YellowAlarms(), 1u);
    // Worst keeps the highest level reached, even though both alarms have ended by now.
    EXPECT_EQ(checker.Worst(), Level::Red);
}

TEST(Limits, TheShippedFileFlagsWhatTheLampsShowRed) {
    const Limits shipped = ParseLimits(ShippedLimitsText(), "shipped");
    for (const StatusBit& bit : kStatusBits) {
        const LimitRule* rule = nullptr;
        // Rules are matched by word and bit, not by name, so the lamp table and the limits file
        // may call a bit by different names.
        for (const LimitRule& r : shipped.rules)
            if (r.target.kind == LimitTarget::StatusBit && r.target.word == bit.word &&
                r.target.bit == bit.bit)
                rule = &r;
        SCOPED_TRACE(std::string(bit.name));
        if (bit.trouble == Trouble::Never) {
            // A bit that never means trouble must have no rule at all, not merely one that judges
            // Ok.
            EXPECT_EQ(rule, nullptr);
            continue;
        }
        ASSERT_NE(rule, nullptr);
        // Both values of the bit are judged, so a rule with its sense reversed fails: a WhenClear
        // bit has to be Ok at 1 and Red at 0.
        EXPECT_EQ(rule->Judge(1), bit.trouble == Trouble::WhenSet ? Level::Red : Level::Ok);
        EXPECT_EQ(rule->Judge(0), bit.trouble == Trouble::WhenClear ? Level::Red : Level::Ok);
    }
}

TEST(Limits, AGivenFileWinsOverTheUsersWhichWinsOverTheShipped) {
    test::TempDir dir;
    const std::string config = dir / "config";
    std::filesystem::create_directories(config + "/novarik");
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The old value is copied before setenv, which may invalidate the memory getenv pointed to.
    // Afterwards the pointer serves only to tell whether the variable was set.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // The user's directory exists but holds no limits.txt yet, so the shipped limits are used.
    EXPECT_EQ(LoadLimits(std::nullopt).source, kShippedLimitsName);
    test::WriteFile(config + "/novarik/limits.txt", std::string("TMP_BAT 0 40 -10 50\n"));
    EXPECT_EQ(LoadLimits(std::nullopt).source, config + "/novarik/limits.txt");
    EXPECT_EQ(LoadLimits(std::nullopt).rules.size(), 1u);
    const std::string own = dir / "own.txt";
    test::WriteFile(own, std::string("PCU_BAT_V 11.8 14.2 11.2 14.6\nEDC_SINGLE - 10 - 20\n"));
    // The two files are told apart by their number of rules: two here against one in the user's
    // file, which is still in place.
    EXPECT_EQ(LoadLimits(own).rules.size(), 2u);
    // A user's file that does not parse is not passed over for the shipped one.
    test::WriteFile(config + "/novarik/limits.txt", std::string("TMP_BAT 0 40\n"));
    EXPECT_THROW(LoadLimits(std::nullopt), LimitsError);
    try {
        LoadLimits(dir / "missing.txt");
        ADD_FAILURE();
    } catch (const LimitsError& e) {
        // A file asked for by path has no fallback: when it is missing, the error carries its path
        // and the system's reason, although a user's file and the shipped limits exist.
        EXPECT_EQ(std::string(e.what()), dir / "missing.txt" + ": No such file or directory");
    }
    // An unset variable differs from an empty one, so it is unset again rather than set to the
    // empty copy.
    if (old)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
}

// A file with a line, a size or a byte no limits file has is refused by its place, without
// being read whole.
TEST(Limits, HugeLinesAndFilesAreRefusedByTheirPlace) {
    test::TempDir dir;
    struct Case {
        std::string text, message;
    };
    // The first text is over 1 MiB as well, but its second line is refused before the total size
    // is. The 3 MiB of newlines have no long line, so only the size can refuse them, and no line
    // is named. The NUL case passes its length, 28, because a string built from the bare literal
    // would end at the NUL.
    const Case cases[] = {
        {"TMP_BAT 0 40 -10 50\n# " + std::string(64 << 20, 'x') + "\n", ":2: is longer than 4096"},
        {std::string(3 << 20, '\n'), ": is larger than 1 MiB"},
        {"# fine\nTMP_BAT 0 40 -10 50 # " + std::string(5000, 'x'),
         ":2: is longer than 4096 bytes"},
        {"# fine\n# " + std::string(5000, 'x') + "\nTMP_BAT 0 40 -10 50\n",
         ":2: is longer than 4096 bytes"},
        {std::string("# fine\nTMP_BAT\0 0 40 -10 50\n", 28), ":2: holds a NUL byte"},
    };
    for (const Case& c : cases) {
        test::WriteFile(dir / "big.txt", c.text);
        try {
            LoadLimits(dir / "big.txt");
            ADD_FAILURE() << c.message;
        } catch (const LimitsError& e) {
            // A position of 0 means that the message begins with the path and the expected text;
            // what follows is left open.
            EXPECT_EQ(std::string(e.what()).find(dir / "big.txt" + c.message), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace novarik

namespace novarik {
namespace {

// Every alarm with its value, limit and clearing.
class AllHeard final : public AlarmListener {
  public:
    void Raised(const Alarm& a) override { events.push_back("raised " + Text(a)); }
    void LevelChanged(const Alarm& a, const AlarmStep& s) override {
        events.push_back("level " + Text(a) + " to " + std::string(LevelName(s.level)) + " at " +
                         std::to_string(s.frame) + " " + std::to_string(s.value));
    }
    void Ended(const Alarm& a) override {
        events.push_back("ended " + Text(a) + " at " +
                         (a.passEnded ? "pass end" : std::to_string(*a.clearedFrame)) +
                         " highest " + std::string(LevelName(a.highest.level)) + " " +
                         std::to_string(a.highest.frame));
    }
    // One entry per call, in order of arrival, so comparing two lists also compares the order in
    // which alarms were raised, changed and ended.
    std::vector<std::string> events;

  private:
    static std::string Text(const Alarm& a) {
        // The id is part of the text, so runs must also number their alarms alike. to_string
        // writes six decimals, so value and limit are compared only that far.
        return std::to_string(a.id) + " " + a.rule->name + " " + std::string(LevelName(a.level)) +
               " " + std::to_string(a.frame) + " " + std::to_string(a.time) + " " +
               std::to_string(a.value) + " " + std::to_string(a.limit) + " " + std::string(a.unit);
    }
};

// A large log on several cores gives the alarms of one core, however the chunks cut the runs
// of values that persist counts and the passes whose ends end alarms.
TEST(LimitChecker, ManyCoresRaiseWhatOneCoreRaises) {
    test::TempDir dir;
    // The seed is fixed, so the generator is asked for the same passes on each run of the test.
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "5", "--passes", "12", dir / "p.kss"}, dir)
                  .status,
              0);
    const std::string sample = test::ReadFile(dir / "p.kss");
    std::string log;
    while (log.size() < (8u << 20)) log += sample;
    test::WriteFile(dir / "many.kss", log);
    // The limits lie close together so that the log crosses them often, and persist ranges from
    // its default to 4, giving runs of values for a chunk boundary to cut.
    const std::string rules =
        "PCU_BAT_V 12.5 12.65 12.42 12.7 persist 2\n"
        "TMP_BAT - 15 - 16 persist 4\n"
        "ENG_CHRG_I - 0.5 - 0.9\n"
        "battery_voltage 12.5 12.65 12.42 12.7 persist 3\n"
        "status1.11 red_when 1\n"
        "status2.4 yellow_when 1 persist 2\n"
        "status1.13 yellow_when 0 red_when 1 persist 3\n";
    // The first run hands the checker every value one by one, through a consumer that wants
    // them all and leaves none out; the others let the run leave out fine values in a row.
    struct EveryValue final : RecordSink {
        explicit EveryValue(LimitChecker& c) : checker(c) {}
        LimitChecker& checker;
        SinkWants Wants() const override { return {RecordNeeds::BeaconsAndSamples, {}, {}, false}; }
        void OnBeacon(const BeaconRecord& b) override { checker.OnBeacon(b); }
        void OnSample(const SampleRecord& s) override { checker.OnSample(s); }
        // In the first run the wrapper is the only sink, so without this call the checker would
        // never hear the end and alarms still open would stay open.
        void End() override { checker.End(); }
    };
    // A status bit's persist beyond 255 has every bit judged one by one, not side by side.
    for (const std::string& more :
         {std::string(), std::string("status2.9 red_when 1 persist 300\n")}) {
        SCOPED_TRACE(more);
        const Limits limits = Parse(rules + more);
        // Runs 4 to 6 have nobody listening: a checker then only counts.
        std::vector<std::string> events[7];
        std::uint64_t values[7][4];
        // Run 0 uses the wrapper on one thread; runs 1 to 3 give the checker itself to 1, 2 and 4
        // threads, and runs 4 to 6 repeat those counts without a listener.
        const unsigned threads[] = {1, 1, 2, 4, 1, 2, 4};
        for (int run = 0; run < 7; ++run) {
            // A new checker for each run starts its counts and alarm ids afresh. The wrapper,
            // listener and options refer to these locals, so the decoding has to finish within
            // this turn of the loop.
            LimitChecker checker(limits);
            EveryValue every(checker);
            AllHeard heard;
            if (run < 4) checker.AddListener(&heard);
            RunOptions options;
            options.threads = threads[run];
            // The cast gives both branches a common type; pointers to two unrelated sink classes
            // would not convert to each other.
            options.sinks.push_back(run == 0 ? static_cast<RecordSink*>(&every) : &checker);
            test::Decode(dir / "many.kss", options);
            events[run] = heard.events;
            values[run][0] = checker.RedValues();
            values[run][1] = checker.YellowValues();
            values[run][2] = checker.RedAlarms();
            values[run][3] = checker.YellowAlarms();
        }
        // Without enough alarms the comparisons below would pass while proving little, so the
        // reference run must show plenty of events and more than ten alarms of each level.
        ASSERT_GT(events[0].size(), 1000u);
        EXPECT_GT(values[0][2], 10u);
        EXPECT_GT(values[0][3], 10u);
        for (int run = 1; run < 7; ++run) {
            const std::string what =
                std::to_string(threads[run]) + " threads, run " + std::to_string(run);
            if (run < 4) {
                // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print from
                // two lists of over a thousand strings.
                EXPECT_TRUE(events[0] == events[run]) << what;
            }
            // The counts are red values, yellow values, red alarms and yellow alarms, in that
            // order. For runs 4 to 6, which record no events, they are the whole comparison.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(values[0][k], values[run][k]) << what << " " << k;
        }
    }
}

}  // namespace
}  // namespace novarik
