// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Judges every value of a run against the limits as it arrives, and tells who listens when a
// value's level rises or falls back (an alarm and its clearing).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "limits/limits.hpp"
#include "protocol/records.hpp"

namespace novarik {

// A value that set an alarm's level: the one that raised it, the one that took it to its
// highest level, or the one of a change of level.
struct AlarmStep {
    Level level = Level::Ok;
    std::uint32_t time = 0;
    std::uint64_t frame = 0;
    double value = 0.0;
    double limit = 0.0;  // the limit it crossed (for a status bit: its state)
};

// One alarm: a rule's excursion out of its fine band, from the value that raised it until a
// value came back fine or its pass ended. Its level may rise and fall meanwhile.
struct Alarm {
    std::uint64_t id = 0;  // 1 for the run's first alarm
    const LimitRule* rule = nullptr;
    Level level = Level::Ok;  // when raised; the fields below up to `unit` are the raising value's
    std::uint32_t time = 0;
    std::uint64_t frame = 0;
    double value = 0.0;
    double limit = 0.0;
    std::string_view unit;
    Level now = Level::Ok;                     // its level after the latest value
    AlarmStep highest;                         // the first value at its highest level
    std::optional<std::uint32_t> clearedTime;  // once a value came back fine
    std::optional<std::uint64_t> clearedFrame;
    bool passEnded = false;  // it was still open when its pass ended

    bool Open() const { return !clearedTime && !passEnded; }
};

// Hears a checker's alarms as they change.
class AlarmListener {
  public:
    virtual ~AlarmListener() = default;
    virtual void Raised(const Alarm&) {}
    // Its level rose or fell while it lasts (`now` is the new one); `step` is the value.
    virtual void LevelChanged(const Alarm&, const AlarmStep& /*step*/) {}
    // The alarm with its clearing set, or passEnded.
    virtual void Ended(const Alarm&) {}
};

// Keeps a checker's alarms in the order they were raised, each as it stands.
class AlarmList : public AlarmListener {
  public:
    std::vector<Alarm> alarms;
    void Raised(const Alarm& a) override { alarms.push_back(a); }
    void LevelChanged(const Alarm& a, const AlarmStep&) override { Update(a); }
    void Ended(const Alarm& a) override { Update(a); }

  private:
    void Update(const Alarm& a);
};

// The rules a run's values fall under, found by channel number or kind.
class RuleTables {
  protected:
    explicit RuleTables(const Limits& limits);
    RuleTables(const RuleTables&) = default;
    // Each named channel's values judged fine. After one of them a rule is back at rest
    // (level and counts in a row nothing), and more change nothing until one lies outside.
    std::vector<QuietBand> FineBands() const;
    // A status bit's place in status1 | status2 << 16.
    static int BitPosition(const LimitTarget& t) { return t.bit + (t.word == 1 ? 0 : 16); }
    static int BitOf(const LimitTarget& t, std::uint16_t status1, std::uint16_t status2) {
        return ((t.word == 1 ? status1 : status2) >> t.bit) & 1;
    }

    const Limits& limits_;
    // By channel number: the rule's index, or -1. Shared by the parts of a run split over
    // cores, which would otherwise copy thousands of entries for every chunk.
    std::shared_ptr<const std::vector<std::int32_t>> channelRules_;
    std::span<const std::int32_t> channelRule_;
    std::vector<std::int32_t> channels_;     // the channels named, in order
    struct FieldRule {
        std::size_t index;
        double (*value)(const BeaconEntry&);
        std::string_view unit;
        double fineLo, fineHi;  // the rule's
    };
    std::vector<FieldRule> fieldRules_;      // beacon fields
    std::vector<std::size_t> bitRules_;      // status bits
    std::uint32_t watchedBits_ = 0;          // the BitPositions that rules name
    std::array<std::int16_t, 32> bitRule_;   // by BitPosition: the rule's index, or -1
    // Whether a value more than kPassGapSeconds from the one before begins another pass; a
    // replay that knows its passes says where they end itself.
    bool cutsPasses_ = true;
};

// Whether a value at `time` lies in another pass than the one at `before`, heard just before.
inline bool ApartAsPasses(std::int64_t before, std::uint32_t time) {
    return BeginsAnotherPass(before, time);
}

// Hands each value of a run that a rule judges to Self::Take (rule number, value, unit, time,
// frame), and a beacon's status words to Self::TakeWords, without a virtual call per value.
template <typename Self>
class RuleDispatch : public RecordSink, protected RuleTables {
  public:
    explicit RuleDispatch(const Limits& limits) : RuleTables(limits) {}
    explicit RuleDispatch(const RuleTables& tables) : RuleTables(tables) {}

  protected:
    // By rule: its last value was fine, so that a fine one now changes nothing (but counts no
    // one reads). Most values of a pass find their rule so. Not among the tables: a part made
    // for another core copies those while this changes.
    std::vector<std::uint8_t> resting_ = std::vector<std::uint8_t>(limits_.rules.size(), 1);

  public:
    // Samples only when a rule names a channel, and only of the channels named.
    SinkWants Wants() const override {
        return {channelRule_.empty() ? RecordNeeds::Beacons : RecordNeeds::BeaconsAndSamples,
                channels_, FineBands(), false};
    }
    void OnBeacon(const BeaconRecord& b) override {
        // A beacon frame short of its words is no measurement.
        if (!b.knownLayout || b.entry == nullptr || b.isShort) return;
        Self& self = static_cast<Self&>(*this);
        self.SeeTime(b.time);
        const BeaconEntry& e = *b.entry;
        for (const FieldRule& r : fieldRules_) {
            const double value = r.value(e);
            if (value >= r.fineLo && value <= r.fineHi && resting_[r.index]) continue;
            self.Take(r.index, value, r.unit, b.time, b.frame);
        }
        if (!bitRules_.empty()) self.TakeWords(e.Status1, e.Status2, b.time, b.frame);
    }
    void OnSample(const SampleRecord& s) override {
        static_cast<Self&>(*this).SeeTime(s.time);
        // Texts have no level.
        if (s.kind != SampleValue::Number || s.channel < 0) return;
        const auto channel = static_cast<std::size_t>(s.channel);
        if (channel >= channelRule_.size() || channelRule_[channel] < 0) return;
        const auto rule = static_cast<std::size_t>(channelRule_[channel]);
        const LimitRule& r = limits_.rules[rule];
        if (s.value >= r.fineLo && s.value <= r.fineHi && resting_[rule]) return;
        static_cast<Self&>(*this).Take(rule, s.value, s.unit, s.time, s.frame);
    }
};

// Each value's level on its own, without persist: what the archive stores beside a value, so
// that any stretch of it can be coloured without walking what came before.
class ValueLevels : private RuleTables {
  public:
    explicit ValueLevels(const Limits& limits);

    Level Sample(std::int32_t channel, double value) const {
        if (channel < 0 || static_cast<std::size_t>(channel) >= channelRule_.size())
            return Level::Ok;
        const std::int32_t rule = channelRule_[static_cast<std::size_t>(channel)];
        return rule < 0 ? Level::Ok : limits_.rules[static_cast<std::size_t>(rule)].Judge(value);
    }
    // How many of a beacon's fields and status bits are red, and how many yellow.
    void Beacon(const BeaconEntry& e, int& red, int& yellow) const;
};

class LimitChecker final : public RuleDispatch<LimitChecker> {
  public:
    explicit LimitChecker(const Limits& limits);

    void AddListener(AlarmListener* listener) { listeners_.push_back(listener); }
    // Passes end only where EndPass says (a replay of the archive's passes, one by one).
    void CutPassesByTime(bool cuts) { cutsPasses_ = cuts; }
    // Ends every open alarm, open at the end of the pass, and judges what comes after afresh.
    void EndPass();
    // The end of a log or capture ends its pass.
    void End() override { EndPass(); }

    // On every core: each chunk of a large log is judged on its own into a part, and the
    // parts are folded in in the log's order, with the alarms of one core.
    SinkWants Wants() const override {
        SinkWants wants = RuleDispatch::Wants();
        wants.splits = true;
        return wants;
    }
    std::unique_ptr<RecordSink> MakePart() const override;
    void Fold(RecordSink& part, std::uint64_t framesBefore) override;

    // Alarms raised so far, by the highest level each reached; values judged red and yellow so
    // far.
    std::uint64_t RedAlarms() const { return alarms_[2]; }
    std::uint64_t YellowAlarms() const { return alarms_[1]; }
    std::uint64_t RedValues() const { return values_[2]; }
    std::uint64_t YellowValues() const { return values_[1]; }
    // The highest level raised so far.
    Level Worst() const { return worst_; }

  private:
    struct State {
        const LimitRule* rule = nullptr;
        int beyondYellow = 0, beyondRed = 0;  // values in a row
        Level level = Level::Ok;
        Level highest = Level::Ok;  // of its open alarm
        Alarm open;                 // kept only for listeners
    };
    friend class RuleDispatch<LimitChecker>;
    void SeeTime(std::uint32_t time) {
        if (lastTime_ >= 0 && cutsPasses_ && ApartAsPasses(lastTime_, time)) EndPass();
        lastTime_ = time;
    }
    void Take(std::size_t rule, double value, std::string_view unit, std::uint32_t time,
              std::uint64_t frame);
    void TakeWords(std::uint16_t status1, std::uint16_t status2, std::uint32_t time,
                   std::uint64_t frame);
    // One more value judged `judged`: the level it leaves the rule at.
    Level Step(State& state, Level judged);
    void Change(State& state, Level level, double value, std::string_view unit, std::uint32_t time,
                std::uint64_t frame);
    // Its alarm, if one is open, ends with the pass.
    void EndRuleOfPass(State& state);

    std::int64_t lastTime_ = -1;  // of the latest value; -1 before the first
    std::vector<State> states_;
    std::vector<AlarmListener*> listeners_;
    std::uint64_t alarms_[3] = {};
    std::uint64_t values_[3] = {};
    std::uint64_t nextId_ = 1;
    Level worst_ = Level::Ok;
    // Status bits mostly keep their state from beacon to beacon. A rule that holds its level
    // however often its bit's state comes again is judged anew only when the bit changes; until
    // then its value only counts at its level.
    static bool Settled(const State& state);
    void TallyBits();
    std::uint32_t unsettled_ = 0;  // BitPositions whose rule is not settled
    bool haveWords_ = false;
    std::uint32_t lastWords_ = 0;
    std::uint64_t bitTally_[3] = {};  // status-bit rules at each level
};

}  // namespace novarik
