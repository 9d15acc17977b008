// SPDX-License-Identifier: GPL-3.0-or-later
#include "limits/limit_checker.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Values in a row are counted up to here: far beyond any persist.
constexpr std::uint64_t kCountCap = 1 << 30;

// The bits set, inline: the program is built for every amd64, whose first processors lack a
// popcount instruction, so std::popcount is a call into libgcc (a few per beacon add up).
constexpr int CountBits(std::uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    return static_cast<int>((((v + (v >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}
static_assert(CountBits(0) == 0 && CountBits(0xFFFFFFFFu) == 32 && CountBits(0x80000001u) == 2 &&
              CountBits(0x12345678u) == 13);

int CountOn(int count, std::uint64_t more) {
    return static_cast<int>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count) + more, kCountCap));
}

// Values in a row beyond each level, counted on by one more judged `judged`: the level they
// leave the rule at. A level holds once `persist` values in a row were beyond it, and ends with
// the first one back inside.
[[gnu::always_inline]] inline Level StepLevel(int persist, int& beyondRed, int& beyondYellow,
                                              Level judged) {
    // Without branches: the levels of status bits that change at random are not foreseeable.
    const int red = judged == Level::Red, beyond = judged != Level::Ok;
    beyondRed = (beyondRed + (beyondRed < static_cast<int>(kCountCap))) * red;
    beyondYellow = (beyondYellow + (beyondYellow < static_cast<int>(kCountCap))) * beyond;
    // A red value is beyond yellow too: beyondYellow >= beyondRed.
    return static_cast<Level>((beyondYellow >= persist) + (beyondRed >= persist));
}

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

#if defined(__SSE2__)
// The 32 status bits judged side by side, a byte each (lane = BitPosition, two halves of 16):
// the same steps as StepLevel, on all of them at once. Counts stop at 255, so every persist
// must be at most that.
class BitLanes {
  public:
    static constexpr int kMaxPersist = 255;

    // levelOf[position][state], persist[position]; positions no rule names judge nothing.
    BitLanes(const std::array<std::array<Level, 2>, 32>& levelOf,
             const std::array<int, 32>& persist) {
        alignas(16) std::uint8_t lanes[6][32];
        for (int i = 0; i < 32; ++i) {
            lanes[0][i] = levelOf[i][1] == Level::Red ? 0xFF : 0;
            lanes[1][i] = levelOf[i][0] == Level::Red ? 0xFF : 0;
            lanes[2][i] = levelOf[i][1] != Level::Ok ? 0xFF : 0;
            lanes[3][i] = levelOf[i][0] != Level::Ok ? 0xFF : 0;
            lanes[4][i] = static_cast<std::uint8_t>(persist[i]);
            lanes[5][i] = static_cast<std::uint8_t>(1u << (i % 8));
        }
        for (int h = 0; h < 2; ++h) {
            auto at = [&](int k) {
                return _mm_load_si128(reinterpret_cast<const __m128i*>(&lanes[k][16 * h]));
            };
            redIfSet_[h] = at(0);
            redIfClear_[h] = at(1);
            badIfSet_[h] = at(2);
            badIfClear_[h] = at(3);
            persist_[h] = at(4);
            bitOfLane_[h] = at(5);
        }
        Reset();
        own_[0] = own_[1] = _mm_setzero_si128();
    }

    // The lane is judged from now on (its state is fresh).
    void Open(int position) {
        alignas(16) std::uint8_t own[32];
        std::memcpy(own, own_, sizeof own);
        own[position] = 0xFF;
        std::memcpy(own_, own, sizeof own);
        settled_ = false;
    }
    // Every lane fresh: a pass ended.
    void Reset() {
        for (int h = 0; h < 2; ++h)
            beyondRed_[h] = beyondYellow_[h] = level_[h] = highest_[h] = _mm_setzero_si128();
        settled_ = false;
    }

    // One beacon's words: each judged lane steps on. Returns the lanes whose level changed.
    std::uint32_t Step(std::uint32_t words) {
        // The same words again with every count at 0 or at its persist already: nothing moves
        // (most beacons of a pass repeat the one before).
        if (settled_ && words == words_) {
            moved_ = 0;
            return 0;
        }
        words_ = words;
        const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
        std::uint32_t changed = 0, moved = 0, raisedFrom = 0, wasYellow = 0;
        int settled = 0xFFFF;
        for (int h = 0; h < 2; ++h) {
            // Byte 2h of the words in lanes 0-7, byte 2h+1 in lanes 8-15.
            __m128i bytes = _mm_cvtsi32_si128(static_cast<int>((words >> (16 * h)) & 0xFFFF));
            bytes = _mm_unpacklo_epi8(bytes, bytes);
            bytes = _mm_unpacklo_epi16(bytes, bytes);
            bytes = _mm_unpacklo_epi32(bytes, bytes);
            const __m128i set = _mm_cmpeq_epi8(_mm_and_si128(bytes, bitOfLane_[h]), bitOfLane_[h]);
            const __m128i red = _mm_and_si128(_mm_or_si128(_mm_and_si128(set, redIfSet_[h]),
                                                           _mm_andnot_si128(set, redIfClear_[h])),
                                              own_[h]);
            const __m128i bad = _mm_and_si128(_mm_or_si128(_mm_and_si128(set, badIfSet_[h]),
                                                           _mm_andnot_si128(set, badIfClear_[h])),
                                              own_[h]);
            // A lane's count goes on by one (up to 255) while its values lie beyond.
            beyondRed_[h] = _mm_and_si128(_mm_adds_epu8(beyondRed_[h], one), red);
            beyondYellow_[h] = _mm_and_si128(_mm_adds_epu8(beyondYellow_[h], one), bad);
            // count >= persist, unsigned: max(count, persist) == count.
            const __m128i yellowDue =
                _mm_cmpeq_epi8(_mm_max_epu8(beyondYellow_[h], persist_[h]), beyondYellow_[h]);
            const __m128i redDue =
                _mm_cmpeq_epi8(_mm_max_epu8(beyondRed_[h], persist_[h]), beyondRed_[h]);
            // 0, 1 or 2: a red count reaching persist has the yellow one there too. Lanes not
            // judged have counts of 0 below any persist.
            const __m128i now = _mm_sub_epi8(_mm_sub_epi8(zero, yellowDue), redDue);
            const __m128i open = _mm_andnot_si128(_mm_cmpeq_epi8(now, zero), _mm_set1_epi8(-1));
            const __m128i top = _mm_and_si128(_mm_max_epu8(now, highest_[h]), open);
            const int shift = 16 * h;
            moved |= static_cast<std::uint32_t>(_mm_movemask_epi8(
                         _mm_andnot_si128(_mm_cmpeq_epi8(top, highest_[h]), open)))
                     << shift;
            raisedFrom |=
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(highest_[h], zero)))
                << shift;
            wasYellow |=
                static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(highest_[h], one)))
                << shift;
            changed |= static_cast<std::uint32_t>(
                           _mm_movemask_epi8(_mm_cmpeq_epi8(now, level_[h])) ^ 0xFFFF)
                       << shift;
            highest_[h] = top;
            level_[h] = now;
            // A count at 0 stays there for the same state, one at persist (or beyond) holds.
            const __m128i steady =
                _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(beyondRed_[h], zero), redDue),
                              _mm_or_si128(_mm_cmpeq_epi8(beyondYellow_[h], zero), yellowDue));
            settled &= _mm_movemask_epi8(steady);
        }
        settled_ = settled == 0xFFFF;
        moved_ = moved;
        raisedFrom_ = raisedFrom;
        wasYellow_ = wasYellow;
        return changed;
    }
    // The lanes at level l now, and whose alarm is at level l.
    std::uint32_t At(int l) const { return MaskOf(level_, l); }
    std::uint32_t HighestAt(int l) const { return MaskOf(highest_, l); }
    // Of the last Step: the lanes whose alarm reached a higher level (a new one among them
    // where RaisedFrom), and those whose alarm had been yellow.
    std::uint32_t Moved() const { return moved_; }
    std::uint32_t RaisedFrom() const { return raisedFrom_; }
    std::uint32_t WasYellow() const { return wasYellow_; }

    int BeyondRed(int p) const { return Lane(beyondRed_, p); }
    int BeyondYellow(int p) const { return Lane(beyondYellow_, p); }
    Level LevelOf(int p) const { return static_cast<Level>(Lane(level_, p)); }
    Level HighestOf(int p) const { return static_cast<Level>(Lane(highest_, p)); }

  private:
    static std::uint32_t MaskOf(const __m128i (&lanes)[2], int l) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(l));
        return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes[0], v))) |
               static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lanes[1], v))) << 16;
    }
    static int Lane(const __m128i (&lanes)[2], int p) {
        alignas(16) std::uint8_t bytes[32];
        std::memcpy(bytes, lanes, sizeof bytes);
        return bytes[p];
    }

    __m128i redIfSet_[2], redIfClear_[2], badIfSet_[2], badIfClear_[2], persist_[2], bitOfLane_[2],
        own_[2];
    __m128i beyondRed_[2], beyondYellow_[2], level_[2], highest_[2];
    std::uint32_t moved_ = 0, raisedFrom_ = 0, wasYellow_ = 0;
    std::uint32_t words_ = 0;
    bool settled_ = false;  // a Step of words_ again changes nothing
};
#endif

// One run of a rule's values as a fold walks it.
struct RunView {
    Level judged;
    std::size_t pass;
    std::uint64_t count;
    std::span<const KeptValue> first;
    double value;    // a status bit's state
    bool withValue;  // the kept values' own values count (not `value`)
};

// A change of a rule's level a chunk found on its own: at a kept value, or (passEnd) the end
// of a pass before the value of that order.
struct PartChange {
    std::uint64_t order;
    bool passEnd;
    Level level;
    const KeptValue* at;
    bool kept;
    double value;
};

// A rule's values of a chunk after the first point at which its level no longer hangs on the
// chunks before (a value judged fine, or the end of a pass), judged on the chunk's own core:
// what they changed and counted, and the state they leave the rule in.
struct SettledTail {
    std::size_t from = 0;             // its first run; the runs before it are folded as they come
    std::size_t fromPass = 0;         // the chunk's passes ended before it
    bool found = false;               // there is one
    std::vector<PartChange> changes;  // when someone hears the alarms
    // Otherwise only what they add up to: alarms by their highest level, and how many.
    std::int64_t alarms[3] = {};
    std::uint64_t raised = 0;
    Level worst = Level::Ok;
    std::uint64_t values[3] = {};
    int beyondRed = 0, beyondYellow = 0;
    Level level = Level::Ok, highest = Level::Ok;
};

// What one chunk of a run gave each rule. The status bits, a score of rules judged on every
// beacon, are kept as the beacons at which each bit changed, with the few beacons after each
// change that persist looks at.
class LimitPart final : public RuleDispatch<LimitPart> {
  public:
    LimitPart(const RuleTables& tables, bool ordered)
        : RuleDispatch(tables),
          runs(limits_.rules.size()),
          bitRuns(limits_.rules.size()),
          tails(limits_.rules.size()),
          ordered_(ordered) {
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

    // A status bit's runs are kept only until its level no longer hangs on the chunks before
    // (a beacon judged fine, then a change; or the end of a pass): from there on the part
    // judges it beacon by beacon itself, as one core does.
    void TakeWords(std::uint16_t status1, std::uint16_t status2, std::uint32_t time,
                   std::uint64_t frame) {
        const std::uint32_t words = status1 | (static_cast<std::uint32_t>(status2) << 16);
        const std::uint32_t changed =
            (beaconsSeen == 0 || freshWords_ ? ~std::uint32_t{0} : words ^ lastWords_) &
            watchedBits_;
        freshWords_ = false;
        if (std::uint32_t kept = changed & ~onOwn_; kept != 0) {
            for (std::uint32_t due = kept; due != 0; due &= due - 1) {
                const int position = std::countr_zero(due);
                const auto index =
                    static_cast<std::size_t>(bitRule_[static_cast<std::size_t>(position)]);
                const int state = static_cast<int>((words >> position) & 1);
                std::vector<BitRun>& runs = bitRuns[index];
                if (!runs.empty() && runs.back().judged == Level::Ok) {
                    GoOnOwn(index, position);
                    continue;
                }
                runs.push_back(BitRun{limits_.rules[index].Judge(state), passBreaks.size(), state,
                                      beacons.size(), beaconsSeen});
                window_ = maxPersist_;
            }
        }
        lastWords_ = words;
        if (window_ > 0) {
            beacons.push_back(KeptValue{0.0, {}, time, frame, order_});
            --window_;
        }
        if (onOwn_ != 0) {
#if defined(__SSE2__)
            if (lanes_) {
                JudgeLanes(*lanes_, words, time, frame);
            } else
#endif
                JudgeOnOwn(words, changed, time, frame);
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

    std::size_t Runs(std::size_t r) const {
        return limits_.rules[r].target.kind == LimitTarget::StatusBit ? bitRuns[r].size()
                                                                      : runs[r].size();
    }
    RunView Run(std::size_t r, std::size_t k) const {
        if (limits_.rules[r].target.kind != LimitTarget::StatusBit) {
            const JudgedRun& run = runs[r][k];
            return {run.judged, run.pass, run.count, run.first, 0.0, true};
        }
        const std::vector<BitRun>& bits = bitRuns[r];
        const std::uint64_t end = k + 1 < bits.size() ? bits[k + 1].at : OwnFrom(r);
        const std::uint64_t count = end - bits[k].at;
        // The beacons kept after the change: as many as any persist looks at.
        const std::size_t kept = static_cast<std::size_t>(
            std::min<std::uint64_t>(count, static_cast<std::uint64_t>(maxPersist_)));
        return {bits[k].judged,
                bits[k].pass,
                count,
                std::span<const KeptValue>(beacons.data() + bits[k].start, kept),
                static_cast<double>(bits[k].state),
                false};
    }

    // On the chunk's core, once its last record came.
    void End() override {
        for (std::size_t r = 0; r < tails.size(); ++r) {
            if (limits_.rules[r].target.kind != LimitTarget::StatusBit) {
                Settle(r);
                continue;
            }
            SettledTail& t = tails[r];
            t.from = bitRuns[r].size();
            if (!own_[r].onOwn) continue;
            t.found = true;
#if defined(__SSE2__)
            if (lanes_) {
                const int p = BitPosition(limits_.rules[r].target);
                t.beyondRed = lanes_->BeyondRed(p);
                t.beyondYellow = lanes_->BeyondYellow(p);
                t.level = lanes_->LevelOf(p);
                t.highest = lanes_->HighestOf(p);
                continue;
            }
#endif
            ownValues[static_cast<int>(own_[r].level)] += beaconsSeen - own_[r].since;
            t.beyondRed = own_[r].beyondRed;
            t.beyondYellow = own_[r].beyondYellow;
            t.level = own_[r].level;
            t.highest = own_[r].highest;
        }
    }
    std::vector<SettledTail> tails;  // by rule
    // Of the status bits judged on the part's own: their values, and (when nobody listens)
    // their alarms, for the whole chunk.
    std::uint64_t ownValues[3] = {};
#if defined(__SSE2__)
    // The lanes' levels as last counted: of which lanes, whether still so, and the counts.
    std::uint32_t countedLanes_ = 0, laneYellow_ = 0, laneRed_ = 0;
    bool lanesCounted_ = false;
    std::uint64_t laneCounts_[3] = {};
#endif
    std::int64_t ownAlarms[3] = {};
    std::uint64_t ownRaised = 0;
    Level ownWorst = Level::Ok;
    // The beacon at which a status bit went on its own (its last kept run ends there), and
    // the pass it was in.
    std::uint64_t OwnFrom(std::size_t r) const {
        return own_[r].onOwn ? own_[r].fromBeacon : beaconsSeen;
    }

    void SeeTime(std::uint32_t time) {
        if (lastTime < 0) {
            firstTime = time;
        } else if (cutsPasses_ && ApartAsPasses(lastTime, time)) {
            passBreaks.push_back(order_);
            freshWords_ = true;  // every bit is judged anew in the next pass
#if defined(__SSE2__)
            if (lanes_) {
                const std::uint32_t open = ~lanes_->At(0) & onOwn_;
                for (std::uint32_t due = ordered_ ? open : 0; due != 0; due &= due - 1)
                    tails[bitJudging_[static_cast<std::size_t>(std::countr_zero(due))].index]
                        .changes.push_back(
                            PartChange{order_, true, Level::Ok, nullptr, false, 0.0});
                lanes_->Reset();
                lanesCounted_ = false;
            }
#endif
            for (std::size_t index : bitRules_) {
                const int position = BitPosition(limits_.rules[index].target);
                if ((onOwn_ >> position & 1) == 0) {
                    GoOnOwn(index, position);
                    continue;
                }
                if (lanes_) continue;
                OwnBit& b = own_[index];
                if (b.level != Level::Ok && ordered_)
                    tails[index].changes.push_back(
                        PartChange{order_, true, Level::Ok, nullptr, false, 0.0});
                ownValues[static_cast<int>(b.level)] += beaconsSeen - b.since;
                b.since = beaconsSeen;
                b.beyondRed = b.beyondYellow = 0;
                b.level = b.highest = Level::Ok;
                onOwnUnsettled_ |= std::uint32_t{1} << position;
            }
        }
        lastTime = time;
    }

  private:
    void Settle(std::size_t r) {
        SettledTail& t = tails[r];
        const std::size_t n = Runs(r);
        // The first run after a fine one or after the end of a pass.
        t.from = n;
        for (std::size_t k = 0; k < n; ++k) {
            const RunView run = Run(r, k);
            if (run.pass > 0 && (k == 0 || run.pass != Run(r, k - 1).pass)) {
                t.from = k;
                break;
            }
            if (k > 0 && Run(r, k - 1).judged == Level::Ok) {
                t.from = k;
                break;
            }
        }
        if (t.from == n) return;
        t.found = true;
        const int persist = limits_.rules[r].persist;
        Level& level = t.level;
        t.fromPass = Run(r, t.from).pass;
        std::size_t ended = t.fromPass;  // the passes before it end with the fold
        auto change = [&](Level now, std::uint64_t order, bool passEnd, const KeptValue* at,
                          bool kept, double value) {
            if (ordered_) {
                t.changes.push_back(PartChange{order, passEnd, now, at, kept, value});
            } else if (level == Level::Ok) {
                ++t.raised;
                ++t.alarms[static_cast<int>(now)];
                t.highest = now;
            } else if (now > t.highest) {
                --t.alarms[static_cast<int>(t.highest)];
                ++t.alarms[static_cast<int>(now)];
                t.highest = now;
            }
            t.worst = std::max(t.worst, now);
            level = now;
        };
        auto endPasses = [&](std::size_t upTo) {
            for (; ended < upTo; ++ended) {
                t.beyondRed = t.beyondYellow = 0;
                if (level != Level::Ok && ordered_)
                    t.changes.push_back(
                        PartChange{passBreaks[ended], true, Level::Ok, nullptr, false, 0.0});
                level = t.highest = Level::Ok;
            }
        };
        for (std::size_t k = t.from; k < n; ++k) {
            const RunView run = Run(r, k);
            endPasses(run.pass);
            const std::size_t one =
                std::min<std::size_t>(run.first.size(), static_cast<std::size_t>(persist));
            for (std::size_t i = 0; i < one; ++i) {
                const Level now = StepLevel(persist, t.beyondRed, t.beyondYellow, run.judged);
                ++t.values[static_cast<int>(now)];
                if (now == level) continue;
                if (now == Level::Ok) {
                    if (ordered_)
                        t.changes.push_back(PartChange{run.first[i].order, false, now,
                                                       &run.first[i], run.withValue, run.value});
                    level = t.highest = Level::Ok;
                    continue;
                }
                change(now, run.first[i].order, false, &run.first[i], run.withValue, run.value);
            }
            const std::uint64_t rest = run.count - one;
            if (rest == 0) continue;
            t.beyondRed = run.judged == Level::Red ? CountOn(t.beyondRed, rest) : 0;
            t.beyondYellow = run.judged != Level::Ok ? CountOn(t.beyondYellow, rest) : 0;
            t.values[static_cast<int>(level)] += rest;
        }
        endPasses(passBreaks.size());
    }

    struct OwnBit {
        bool onOwn = false;
        std::uint64_t fromBeacon = 0;
        std::uint64_t since = 0;  // the beacon its level came at
        int beyondRed = 0, beyondYellow = 0;
        Level level = Level::Ok, highest = Level::Ok;
    };
    // By BitPosition, what judging a bit takes, at hand.
    struct BitJudging {
        std::size_t index = 0;
        int persist = 1;
        Level levelOf[2] = {Level::Ok, Level::Ok};
    };
    // Status bits side by side, when every bit's persist fits a lane.
#if defined(__SSE2__)
    std::optional<BitLanes> lanes_ = [this]() -> std::optional<BitLanes> {
        std::array<std::array<Level, 2>, 32> levelOf{};
        std::array<int, 32> persist{};
        persist.fill(BitLanes::kMaxPersist);
        for (std::size_t index : bitRules_) {
            const LimitRule& rule = limits_.rules[index];
            if (rule.persist > BitLanes::kMaxPersist) return std::nullopt;
            const auto p = static_cast<std::size_t>(BitPosition(rule.target));
            levelOf[p] = {rule.Judge(0), rule.Judge(1)};
            persist[p] = rule.persist;
        }
        return BitLanes(levelOf, persist);
    }();
#else
    std::optional<int> lanes_;  // elsewhere every bit is judged on its own
#endif
    std::array<BitJudging, 32> bitJudging_ = [this] {
        std::array<BitJudging, 32> j{};
        for (std::size_t index : bitRules_) {
            const LimitRule& rule = limits_.rules[index];
            j[static_cast<std::size_t>(BitPosition(rule.target))] =
                BitJudging{index, rule.persist, {rule.Judge(0), rule.Judge(1)}};
        }
        return j;
    }();

    // From this beacon on (or the next pass), the bit starts afresh and is judged here.
    void GoOnOwn(std::size_t index, int position) {
        OwnBit& b = own_[index];
        b = OwnBit{true, beaconsSeen, beaconsSeen};
        tails[index].fromPass = passBreaks.size();
        onOwn_ |= std::uint32_t{1} << position;
        onOwnUnsettled_ |= std::uint32_t{1} << position;
#if defined(__SSE2__)
        if (lanes_) lanes_->Open(position);
#endif
    }

#if defined(__SSE2__)
    void JudgeLanes(BitLanes& lanes, std::uint32_t words, std::uint32_t time, std::uint64_t frame) {
        const std::uint32_t changed = lanes.Step(words) & onOwn_;
        // The lanes' levels move only where Step says, when a lane goes on its own, or at a
        // pass's end: counted anew only then.
        if (changed != 0 || !lanesCounted_ || countedLanes_ != onOwn_) {
            laneYellow_ = lanes.At(1) & onOwn_;
            laneRed_ = lanes.At(2) & onOwn_;
            laneCounts_[0] =
                static_cast<std::uint64_t>(CountBits(onOwn_ & ~laneYellow_ & ~laneRed_));
            laneCounts_[1] = static_cast<std::uint64_t>(CountBits(laneYellow_));
            laneCounts_[2] = static_cast<std::uint64_t>(CountBits(laneRed_));
            countedLanes_ = onOwn_;
            lanesCounted_ = true;
        }
        for (int l = 0; l < 3; ++l) ownValues[l] += laneCounts_[l];
        if (!ordered_) {
            if (const std::uint32_t moved = lanes.Moved() & onOwn_; moved != 0) {
                ownRaised += static_cast<std::uint64_t>(CountBits(moved & lanes.RaisedFrom()));
                const std::uint32_t toRed = moved & lanes.HighestAt(2);
                ownAlarms[1] += CountBits(moved & ~toRed) - CountBits(moved & lanes.WasYellow());
                ownAlarms[2] += CountBits(toRed);
            }
            if (laneRed_ != 0)
                ownWorst = Level::Red;
            else if (laneYellow_ != 0)
                ownWorst = std::max(ownWorst, Level::Yellow);
            return;
        }
        for (std::uint32_t due = changed; due != 0; due &= due - 1) {
            const int position = std::countr_zero(due);
            const std::size_t index = bitJudging_[static_cast<std::size_t>(position)].index;
            ownKept_.push_back(KeptValue{0.0, {}, time, frame, order_});
            tails[index].changes.push_back(
                PartChange{order_, false, lanes.LevelOf(position), &ownKept_.back(), false,
                           static_cast<double>((words >> position) & 1)});
        }
    }
#endif

    // As one core judges status bits: a bit that holds its level however often its state
    // comes again is judged anew only when it changes.
    void JudgeOnOwn(std::uint32_t words, std::uint32_t changed, std::uint32_t time,
                    std::uint64_t frame) {
        std::uint32_t unsettled = onOwnUnsettled_;
        for (std::uint32_t due = (changed | unsettled) & onOwn_; due != 0; due &= due - 1) {
            const int position = std::countr_zero(due);
            const BitJudging& j = bitJudging_[static_cast<std::size_t>(position)];
            OwnBit& b = own_[j.index];
            const int state = static_cast<int>((words >> position) & 1);
            const Level now = StepLevel(j.persist, b.beyondRed, b.beyondYellow, j.levelOf[state]);
            const Level was = b.level;
            // A bit's values count at its level from the beacon it reached it on.
            const std::uint64_t moves = now != was;
            ownValues[static_cast<int>(was)] += (beaconsSeen - b.since) * moves;
            b.since += (beaconsSeen - b.since) * moves;
            if (!ordered_) {
                // Only counted, without branches: random bits change at random. ownAlarms[0]
                // takes what an alarm raised now gives up of the level it had not.
                const Level highest = now == Level::Ok ? Level::Ok : std::max(b.highest, now);
                const int moved = now != Level::Ok && highest != b.highest;
                ownRaised += static_cast<std::uint64_t>(moved & (b.highest == Level::Ok));
                ownAlarms[static_cast<int>(b.highest)] -= moved;
                ownAlarms[static_cast<int>(highest)] += moved;
                ownWorst = std::max(ownWorst, now);
                b.highest = highest;
                b.level = now;
            } else if (now != was) {
                OwnChange(j.index, b, now, state, time, frame);
            }
            const bool settled = now == Level::Ok       ? b.beyondYellow == 0
                                 : now == Level::Yellow ? b.beyondRed == 0
                                                        : true;
            const std::uint32_t bit = std::uint32_t{1} << position;
            unsettled = settled ? unsettled & ~bit : unsettled | bit;
        }
        onOwnUnsettled_ = unsettled;
    }

    void OwnChange(std::size_t index, OwnBit& b, Level now, int state, std::uint32_t time,
                   std::uint64_t frame) {
        if (ordered_) {
            ownKept_.push_back(KeptValue{0.0, {}, time, frame, order_});
            tails[index].changes.push_back(PartChange{order_, false, now, &ownKept_.back(), false,
                                                      static_cast<double>(state)});
        } else if (now != Level::Ok) {
            if (b.level == Level::Ok) {
                ++ownRaised;
                ++ownAlarms[static_cast<int>(now)];
                b.highest = now;
            } else if (now > b.highest) {
                --ownAlarms[static_cast<int>(b.highest)];
                ++ownAlarms[static_cast<int>(now)];
                b.highest = now;
            }
            ownWorst = std::max(ownWorst, now);
        }
        if (now == Level::Ok) b.highest = Level::Ok;
        b.level = now;
    }

    bool ordered_;
    std::vector<OwnBit> own_ = std::vector<OwnBit>(limits_.rules.size());
    std::uint32_t onOwn_ = 0;           // the BitPositions judged here
    std::uint32_t onOwnUnsettled_ = 0;  // of those, the ones judged at every beacon
    std::deque<KeptValue> ownKept_;     // the values of their changes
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

Level LimitChecker::Step(State& state, Level judged) {
    return StepLevel(state.rule->persist, state.beyondRed, state.beyondYellow, judged);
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
    // Without listeners only the counts are kept: a log whose status bits change at every
    // beacon brings millions of changes.
    const bool heard = !listeners_.empty();
    Alarm& a = state.open;
    if (level == Level::Ok) {
        if (!heard) return;
        a.now = Level::Ok;
        a.clearedTime = time;
        a.clearedFrame = frame;
        for (AlarmListener* l : listeners_) l->Ended(a);
        return;
    }
    worst_ = std::max(worst_, level);
    if (was == Level::Ok) {
        state.highest = level;
        ++alarms_[static_cast<int>(level)];
        const std::uint64_t id = nextId_++;
        if (!heard) return;
        const LimitRule& rule = *state.rule;
        const AlarmStep step{level, time, frame, value, rule.LimitCrossed(value, level)};
        a = Alarm{id,   &rule, level, time,         frame,        value, step.limit,
                  unit, level, step,  std::nullopt, std::nullopt, false};
        for (AlarmListener* l : listeners_) l->Raised(a);
        return;
    }
    // One excursion: its level moves, and the alarm counts at the highest it reached.
    const bool higher = level > state.highest;
    if (higher) {
        --alarms_[static_cast<int>(state.highest)];
        ++alarms_[static_cast<int>(level)];
        state.highest = level;
    }
    if (!heard) return;
    const AlarmStep step{level, time, frame, value, state.rule->LimitCrossed(value, level)};
    a.now = level;
    if (higher) a.highest = step;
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
    return std::make_unique<LimitPart>(static_cast<const RuleTables&>(*this), !listeners_.empty());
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
    // Only listeners hear the order of the changes among rules: without them each rule's are
    // made as they are found.
    const bool ordered = !listeners_.empty();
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
            if (now != level) {
                if (ordered)
                    changes.push_back(
                        Pending{first[i].order, false, r, now, &first[i], withValue, value});
                else
                    Change(state, now, 0.0, {}, 0, 0);
            }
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
            if (level != Level::Ok) {
                if (ordered)
                    changes.push_back(
                        Pending{breaks[ended], true, r, Level::Ok, nullptr, false, 0.0});
                else
                    EndRuleOfPass(states_[r]);
            }
            level = Level::Ok;
        }
    };
    for (int l = 0; l < 3; ++l) values_[l] += chunk.ownValues[l];
    if (!ordered) {
        for (int l = 1; l < 3; ++l)
            alarms_[l] = static_cast<std::uint64_t>(static_cast<std::int64_t>(alarms_[l]) +
                                                    chunk.ownAlarms[l]);
        nextId_ += chunk.ownRaised;
        worst_ = std::max(worst_, chunk.ownWorst);
    }
    for (std::size_t r = 0; r < states_.size(); ++r) {
        State& state = states_[r];
        Level level = state.level;
        std::size_t ended = 0;
        const SettledTail& tail = chunk.tails[r];
        // The runs whose levels hang on what came before, one by one.
        for (std::size_t k = 0; k < tail.from; ++k) {
            const RunView run = chunk.Run(r, k);
            endPasses(r, level, ended, run.pass + passOffset);
            fold(r, level, run.judged, run.count, run.first, run.value, run.withValue);
        }
        if (!tail.found) {
            endPasses(r, level, ended, breaks.size());
            continue;
        }
        // From a fresh start on, the chunk's core did the rest.
        endPasses(r, level, ended, tail.fromPass + passOffset);
        for (int l = 0; l < 3; ++l) values_[l] += tail.values[l];
        state.beyondRed = tail.beyondRed;
        state.beyondYellow = tail.beyondYellow;
        if (ordered) {
            for (const PartChange& c : tail.changes)
                changes.push_back(Pending{c.order, c.passEnd, r, c.level, c.at, c.kept, c.value});
            continue;
        }
        for (int l = 0; l < 3; ++l)
            alarms_[l] =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(alarms_[l]) + tail.alarms[l]);
        nextId_ += tail.raised;
        worst_ = std::max(worst_, tail.worst);
        state.level = tail.level;
        state.highest = tail.highest;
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
