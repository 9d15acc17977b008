#include "limits/limit_checker.hpp"

#include <algorithm>
#include <bit>
#include <span>

#include "protocol/beacon.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

void AlarmList::Update(const Alarm& a) {
    // Alarms are raised in the order of their ids.
    const auto it = std::lower_bound(alarms.begin(), alarms.end(), a.id,
                                     [](const Alarm& k, std::uint64_t id) { return k.id < id; });
    if (it != alarms.end() && it->id == a.id) *it = a;
}

namespace {

// By channel number: the index of the rule that names it, or -1.
std::vector<std::int32_t> RulesByChannel(const Limits& limits) {
    std::vector<std::int32_t> byChannel;
    for (std::size_t index = 0; index < limits.rules.size(); ++index) {
        const LimitTarget& t = limits.rules[index].target;
        if (t.kind != LimitTarget::Channel) continue;
        const auto channel = static_cast<std::size_t>(t.channel);
        if (byChannel.size() <= channel) byChannel.resize(channel + 1, -1);
        byChannel[channel] = static_cast<std::int32_t>(index);
    }
    return byChannel;
}

}  // namespace

RuleTables::RuleTables(const Limits& limits)
    : limits_(limits),
      channelRules_(std::make_shared<const std::vector<std::int32_t>>(RulesByChannel(limits))),
      channelRule_(*channelRules_) {
    bitRule_.fill(-1);
    for (std::size_t c = 0; c < channelRule_.size(); ++c)
        if (channelRule_[c] >= 0) channels_.push_back(static_cast<std::int32_t>(c));
    for (std::size_t index = 0; index < limits.rules.size(); ++index) {
        const LimitTarget& t = limits.rules[index].target;
        if (t.kind == LimitTarget::BeaconField)
            fieldRules_.push_back(FieldRule{index, kFieldValues[t.field],
                                            kBeaconFields[t.field].unit,
                                            limits.rules[index].fineLo,
                                            limits.rules[index].fineHi});
        if (t.kind != LimitTarget::StatusBit) continue;
        bitRules_.push_back(index);
        watchedBits_ |= std::uint32_t{1} << BitPosition(t);
        bitRule_[static_cast<std::size_t>(BitPosition(t))] = static_cast<std::int16_t>(index);
    }
}

std::vector<QuietBand> RuleTables::FineBands() const {
    std::vector<QuietBand> bands;
    for (std::int32_t c : channels_) {
        const LimitRule& r =
            limits_.rules[static_cast<std::size_t>(channelRule_[static_cast<std::size_t>(c)])];
        bands.push_back(QuietBand{c, r.fineLo, r.fineHi});
    }
    return bands;
}

ValueLevels::ValueLevels(const Limits& limits) : RuleTables(limits) {}

void ValueLevels::Beacon(const BeaconEntry& e, int& red, int& yellow) const {
    red = yellow = 0;
    auto count = [&](Level level) {
        red += level == Level::Red;
        yellow += level == Level::Yellow;
    };
    for (const FieldRule& r : fieldRules_) count(limits_.rules[r.index].Judge(r.value(e)));
    for (std::size_t index : bitRules_) {
        const LimitRule& rule = limits_.rules[index];
        count(rule.Judge(BitOf(rule.target, e.Status1, e.Status2)));
    }
}

namespace {

// A value as a chunk keeps it: enough to raise or clear an alarm with.
struct KeptValue {
    double value;
    std::string_view unit;
    std::uint32_t time;
    std::uint64_t frame;
    std::uint64_t order;  // among all values of the chunk
};

// Values in a row that a rule judged alike: how many, and the first of them (as many as the
// rule's persist: after those the rule's level cannot change until the run ends).
struct JudgedRun {
    Level judged;
    std::size_t pass;  // the chunk's passes begun before it
    std::uint64_t count = 0;
    std::vector<KeptValue> first;
};

// Where a status-bit rule's judged level changed: from this beacon of the chunk on.
struct BitRun {
    Level judged;
    std::size_t pass;
    int state;          // the bit's
    std::size_t start;  // index into the chunk's kept beacons
    std::uint64_t at;   // among all of the chunk's beacons
};

// What one chunk of a run gave each rule. The status bits, a score of rules judged on every
// beacon, are kept as the beacons at which each bit changed, with the few beacons after each
// change that persist looks at.
class LimitPart final : public RuleDispatch<LimitPart> {
  public:
    explicit LimitPart(const RuleTables& tables)
        : RuleDispatch(tables), runs(limits_.rules.size()), bitRuns(limits_.rules.size()) {
        // A chunk keeps the first value of each rule: it may end an alarm of the chunk before.
        resting_.assign(limits_.rules.size(), 0);
        for (std::size_t index : bitRules_)
            maxPersist_ = std::max(maxPersist_, limits_.rules[index].persist);
    }
    std::vector<std::vector<JudgedRun>> runs;  // by rule, but for status bits
    std::vector<std::vector<BitRun>> bitRuns;  // by rule, for status bits
    std::vector<KeptValue> beacons;            // with status words, after changes
    std::uint64_t beaconsSeen = 0;
    // The values before which a pass began (their order), and the times of the first and
    // the latest value (-1: none came).
    std::vector<std::uint64_t> passBreaks;
    std::int64_t firstTime = -1, lastTime = -1;
    int maxPersist_ = 1;
    const std::vector<std::size_t>& BitRules() const { return bitRules_; }

    void TakeWords(std::uint16_t status1, std::uint16_t status2, std::uint32_t time,
                   std::uint64_t frame) {
        const std::uint32_t words = status1 | (static_cast<std::uint32_t>(status2) << 16);
        const std::uint32_t changed =
            (beaconsSeen == 0 || freshWords_ ? ~std::uint32_t{0} : words ^ lastWords_) &
            watchedBits_;
        freshWords_ = false;
        if (changed != 0) {
            for (std::uint32_t due = changed; due != 0; due &= due - 1) {
                const int position = std::countr_zero(due);
                const auto index =
                    static_cast<std::size_t>(bitRule_[static_cast<std::size_t>(position)]);
                const int state = static_cast<int>((words >> position) & 1);
                bitRuns[index].push_back(BitRun{limits_.rules[index].Judge(state),
                                                passBreaks.size(), state, beacons.size(),
                                                beaconsSeen});
            }
            window_ = maxPersist_;
        }
        lastWords_ = words;
        if (window_ > 0) {
            beacons.push_back(KeptValue{0.0, {}, time, frame, order_});
            --window_;
        }
        ++beaconsSeen;
        ++order_;
    }

    // Out of line: most values are fine ones that find their rule at rest and never get here.
    [[gnu::noinline]] void Take(std::size_t rule, double value, std::string_view unit,
                                std::uint32_t time, std::uint64_t frame) {
        const LimitRule& r = limits_.rules[rule];
        const Level judged = r.Judge(value);
        resting_[rule] = judged == Level::Ok;
        std::vector<JudgedRun>& of = runs[rule];
        if (of.empty() || of.back().judged != judged || of.back().pass != passBreaks.size())
            of.push_back(JudgedRun{judged, passBreaks.size(), 0, {}});
        JudgedRun& run = of.back();
        if (run.first.size() < static_cast<std::size_t>(r.persist))
            run.first.push_back(KeptValue{value, unit, time, frame, order_});
        ++run.count;
        ++order_;
    }

    void SeeTime(std::uint32_t time) {
        if (lastTime < 0) {
            firstTime = time;
        } else if (cutsPasses_ && ApartAsPasses(lastTime, time)) {
            passBreaks.push_back(order_);
            freshWords_ = true;  // every bit is judged anew in the next pass
        }
        lastTime = time;
    }

  private:
    std::uint32_t lastWords_ = 0;
    bool freshWords_ = false;
    int window_ = 0;  // beacons still kept after the last change
    std::uint64_t order_ = 0;
};

}  // namespace

LimitChecker::LimitChecker(const Limits& limits) : RuleDispatch(limits) {
    states_.resize(limits.rules.size());
    for (std::size_t i = 0; i < states_.size(); ++i) states_[i].rule = &limits.rules[i];
    TallyBits();
}

namespace {

// Values in a row are counted up to here: far beyond any persist.
constexpr std::uint64_t kCountCap = 1 << 30;

int CountOn(int count, std::uint64_t more) {
    return static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count) + more, kCountCap));
}

}  // namespace

Level LimitChecker::Step(State& state, Level judged) {
    state.beyondRed = judged == Level::Red ? CountOn(state.beyondRed, 1) : 0;
    state.beyondYellow = judged != Level::Ok ? CountOn(state.beyondYellow, 1) : 0;
    // A level holds once enough values in a row were beyond it, and ends with the first one
    // back inside.
    const int persist = state.rule->persist;
    return state.beyondRed >= persist      ? Level::Red
           : state.beyondYellow >= persist ? Level::Yellow
                                           : Level::Ok;
}

void LimitChecker::Take(std::size_t rule, double value, std::string_view unit, std::uint32_t time,
                        std::uint64_t frame) {
    State& state = states_[rule];
    const Level judged = state.rule->Judge(value);
    resting_[rule] = judged == Level::Ok;
    const Level level = Step(state, judged);
    ++values_[static_cast<int>(level)];
    if (level != state.level) Change(state, level, value, unit, time, frame);
}

bool LimitChecker::Settled(const State& state) {
    switch (state.level) {
        case Level::Ok:
            return state.beyondYellow == 0;
        case Level::Yellow:
            return state.beyondRed == 0;
        case Level::Red:
            return true;
    }
    return false;
}

void LimitChecker::TallyBits() {
    std::fill(std::begin(bitTally_), std::end(bitTally_), 0);
    for (std::size_t index : bitRules_) ++bitTally_[static_cast<int>(states_[index].level)];
    unsettled_ = watchedBits_;
    haveWords_ = false;
}

void LimitChecker::TakeWords(std::uint16_t status1, std::uint16_t status2, std::uint32_t time,
                             std::uint64_t frame) {
    const std::uint32_t words = status1 | (static_cast<std::uint32_t>(status2) << 16);
    const std::uint32_t changed = haveWords_ ? words ^ lastWords_ : ~std::uint32_t{0};
    lastWords_ = words;
    haveWords_ = true;
    // Every bit's value counts at its rule's level; those judged anew count where they land.
    for (int l = 0; l < 3; ++l) values_[l] += bitTally_[l];
    for (std::uint32_t due = (changed & watchedBits_) | unsettled_; due != 0; due &= due - 1) {
        const int position = std::countr_zero(due);
        const auto index = static_cast<std::size_t>(bitRule_[static_cast<std::size_t>(position)]);
        State& state = states_[index];
        --values_[static_cast<int>(state.level)];
        --bitTally_[static_cast<int>(state.level)];
        LimitChecker::Take(index, static_cast<double>((words >> position) & 1), {}, time, frame);
        ++bitTally_[static_cast<int>(state.level)];
        const std::uint32_t bit = std::uint32_t{1} << position;
        unsettled_ = Settled(state) ? unsettled_ & ~bit : unsettled_ | bit;
    }
}

void LimitChecker::Change(State& state, Level level, double value, std::string_view unit,
                          std::uint32_t time, std::uint64_t frame) {
    const Level was = state.level;
    state.level = level;
    Alarm& a = state.open;
    if (level == Level::Ok) {
        a.now = Level::Ok;
        a.clearedTime = time;
        a.clearedFrame = frame;
        for (AlarmListener* l : listeners_) l->Ended(a);
        return;
    }
    const LimitRule& rule = *state.rule;
    const AlarmStep step{level, time, frame, value, rule.LimitCrossed(value, level)};
    worst_ = std::max(worst_, level);
    if (was == Level::Ok) {
        a = Alarm{nextId_++, &rule, level, time,         frame,        value, step.limit,
                  unit,      level, step,  std::nullopt, std::nullopt, false};
        ++alarms_[static_cast<int>(level)];
        for (AlarmListener* l : listeners_) l->Raised(a);
        return;
    }
    // One excursion: its level moves, and the alarm counts at the highest it reached.
    a.now = level;
    if (level > a.highest.level) {
        --alarms_[static_cast<int>(a.highest.level)];
        ++alarms_[static_cast<int>(level)];
        a.highest = step;
    }
    for (AlarmListener* l : listeners_) l->LevelChanged(a, step);
}

void LimitChecker::EndRuleOfPass(State& state) {
    if (state.level == Level::Ok) return;
    state.level = Level::Ok;
    state.open.passEnded = true;
    for (AlarmListener* l : listeners_) l->Ended(state.open);
}

void LimitChecker::EndPass() {
    // In the order they were raised, as a reader of the events expects.
    std::vector<State*> open;
    for (State& state : states_)
        if (state.level != Level::Ok) open.push_back(&state);
    std::sort(open.begin(), open.end(),
              [](const State* a, const State* b) { return a->open.id < b->open.id; });
    for (State* state : open) EndRuleOfPass(*state);
    for (State& state : states_) state.beyondRed = state.beyondYellow = 0;
    std::fill(resting_.begin(), resting_.end(), 1);
    TallyBits();
}

std::unique_ptr<RecordSink> LimitChecker::MakePart() const {
    return std::make_unique<LimitPart>(static_cast<const RuleTables&>(*this));
}

void LimitChecker::Fold(RecordSink& part, std::uint64_t framesBefore) {
    auto& chunk = static_cast<LimitPart&>(part);
    // Where passes end: before the chunk's first value if it lies apart from the latest one
    // folded in, and where the chunk saw them end.
    std::vector<std::uint64_t> breaks;
    if (lastTime_ >= 0 && chunk.firstTime >= 0 && cutsPasses_ &&
        ApartAsPasses(lastTime_, static_cast<std::uint32_t>(chunk.firstTime)))
        breaks.push_back(0);
    const std::size_t passOffset = breaks.size();
    breaks.insert(breaks.end(), chunk.passBreaks.begin(), chunk.passBreaks.end());
    if (chunk.lastTime >= 0) lastTime_ = chunk.lastTime;

    // Each rule's changes, found rule by rule, then made in the order of their values, as
    // one core would have made them.
    struct Pending {
        std::uint64_t order;
        bool passEnd;  // before the value of that order
        std::size_t rule;
        Level level;
        const KeptValue* at;
        bool kept;  // the value is the kept one's; else `value` (a status bit's state)
        double value;
    };
    std::vector<Pending> changes;
    // A run of values judged alike: the first ones one by one, the rest at once (they leave
    // the level as it is).
    auto fold = [&](std::size_t r, Level& level, Level judged, std::uint64_t count,
                    std::span<const KeptValue> first, double value, bool withValue) {
        State& state = states_[r];
        const std::size_t persist = static_cast<std::size_t>(state.rule->persist);
        const std::size_t one = std::min<std::size_t>(first.size(), persist);
        for (std::size_t i = 0; i < one; ++i) {
            const Level now = Step(state, judged);
            ++values_[static_cast<int>(now)];
            if (now != level)
                changes.push_back(
                    Pending{first[i].order, false, r, now, &first[i], withValue, value});
            level = now;
        }
        const std::uint64_t rest = count - one;
        if (rest == 0) return;
        state.beyondRed = judged == Level::Red ? CountOn(state.beyondRed, rest) : 0;
        state.beyondYellow = judged != Level::Ok ? CountOn(state.beyondYellow, rest) : 0;
        values_[static_cast<int>(level)] += rest;
    };
    // The passes that ended before a run of the rule's (`upTo` of them in all).
    auto endPasses = [&](std::size_t r, Level& level, std::size_t& ended, std::size_t upTo) {
        for (; ended < upTo; ++ended) {
            states_[r].beyondRed = states_[r].beyondYellow = 0;
            if (level != Level::Ok)
                changes.push_back(Pending{breaks[ended], true, r, Level::Ok, nullptr, false, 0.0});
            level = Level::Ok;
        }
    };
    for (std::size_t r = 0; r < states_.size(); ++r) {
        if (states_[r].rule->target.kind == LimitTarget::StatusBit) continue;
        Level level = states_[r].level;
        std::size_t ended = 0;
        for (const JudgedRun& run : chunk.runs[r]) {
            endPasses(r, level, ended, run.pass + passOffset);
            fold(r, level, run.judged, run.count, run.first, 0.0, true);
        }
        endPasses(r, level, ended, breaks.size());
    }
    for (std::size_t r : chunk.BitRules()) {
        Level level = states_[r].level;
        std::size_t ended = 0;
        const std::vector<BitRun>& bits = chunk.bitRuns[r];
        for (std::size_t k = 0; k < bits.size(); ++k) {
            endPasses(r, level, ended, bits[k].pass + passOffset);
            const std::uint64_t end = k + 1 < bits.size() ? bits[k + 1].at : chunk.beaconsSeen;
            const std::uint64_t count = end - bits[k].at;
            // The beacons kept after the change: as many as any persist looks at.
            const std::size_t kept = static_cast<std::size_t>(
                std::min<std::uint64_t>(count, static_cast<std::uint64_t>(chunk.maxPersist_)));
            const std::span<const KeptValue> values(chunk.beacons.data() + bits[k].start, kept);
            fold(r, level, bits[k].judged, count, values, bits[k].state, false);
        }
        endPasses(r, level, ended, breaks.size());
    }
    std::stable_sort(changes.begin(), changes.end(), [](const Pending& a, const Pending& b) {
        return a.order != b.order ? a.order < b.order : a.passEnd > b.passEnd;
    });
    std::vector<State*> ending;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const Pending& c = changes[i];
        if (!c.passEnd) {
            Change(states_[c.rule], c.level, c.kept ? c.at->value : c.value, c.at->unit, c.at->time,
                   c.at->frame + framesBefore);
            continue;
        }
        // The alarms one pass's end ends go in the order they were raised, as EndPass has them.
        ending.push_back(&states_[c.rule]);
        if (i + 1 < changes.size() && changes[i + 1].passEnd && changes[i + 1].order == c.order)
            continue;
        std::sort(ending.begin(), ending.end(),
                  [](const State* a, const State* b) { return a->open.id < b->open.id; });
        for (State* state : ending) EndRuleOfPass(*state);
        ending.clear();
    }
    for (std::size_t r = 0; r < states_.size(); ++r)
        resting_[r] = states_[r].level == Level::Ok && states_[r].beyondYellow == 0;
    TallyBits();
}

}  // namespace novarik
