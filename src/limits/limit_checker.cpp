#include "limits/limit_checker.hpp"

#include <algorithm>

#include "protocol/beacon.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

LimitChecker::LimitChecker(const Limits& limits) {
    states_.reserve(limits.rules.size());
    for (const LimitRule& rule : limits.rules) {
        const std::size_t index = states_.size();
        State state;
        state.rule = &rule;
        states_.push_back(state);
        if (rule.target.kind != LimitTarget::Channel) {
            beaconRules_.push_back(index);
            continue;
        }
        const auto channel = static_cast<std::size_t>(rule.target.channel);
        if (channelRule_.size() <= channel) channelRule_.resize(channel + 1, -1);
        channelRule_[channel] = static_cast<std::int32_t>(index);
    }
}

std::optional<std::vector<std::int32_t>> LimitChecker::Channels() const {
    std::vector<std::int32_t> channels;
    for (std::size_t c = 0; c < channelRule_.size(); ++c)
        if (channelRule_[c] >= 0) channels.push_back(static_cast<std::int32_t>(c));
    return channels;
}

void LimitChecker::OnSample(const SampleRecord& s) {
    // Texts have no level.
    if (s.kind != SampleValue::Number || s.channel < 0) return;
    const auto channel = static_cast<std::size_t>(s.channel);
    if (channel >= channelRule_.size() || channelRule_[channel] < 0) return;
    Judge(states_[static_cast<std::size_t>(channelRule_[channel])], s.value, s.unit, s.time,
          s.frame);
}

void LimitChecker::OnBeacon(const BeaconRecord& b) {
    if (!b.knownLayout || b.entry == nullptr) return;
    const BeaconEntry& e = *b.entry;
    for (std::size_t index : beaconRules_) {
        State& state = states_[index];
        const LimitTarget& t = state.rule->target;
        if (t.kind == LimitTarget::BeaconField) {
            const BeaconField& field = kBeaconFields[t.field];
            Judge(state, field.value(e), field.unit, b.time, b.frame);
        } else {
            const std::uint16_t word = t.word == 1 ? e.Status1 : e.Status2;
            Judge(state, (word >> t.bit) & 1, {}, b.time, b.frame);
        }
    }
}

void LimitChecker::Judge(State& state, double value, std::string_view unit, std::uint32_t time,
                         std::uint64_t frame) {
    const LimitRule& rule = *state.rule;
    const Level judged = rule.Judge(value);
    state.beyondRed = judged == Level::Red ? state.beyondRed + 1 : 0;
    state.beyondYellow = judged != Level::Ok ? state.beyondYellow + 1 : 0;
    // A level holds once enough values in a row were beyond it, and ends with the first one
    // back inside.
    const Level level = state.beyondRed >= rule.persist      ? Level::Red
                        : state.beyondYellow >= rule.persist ? Level::Yellow
                                                             : Level::Ok;
    ++values_[static_cast<int>(level)];
    if (level == state.level) return;
    if (state.level != Level::Ok) {
        state.open.clearedTime = time;
        state.open.clearedFrame = frame;
        for (AlarmListener* l : listeners_) l->Cleared(state.open);
    }
    state.level = level;
    if (level == Level::Ok) return;
    state.open = Alarm{
        nextId_++, &rule,        level,       time, frame, value, rule.LimitCrossed(value, level),
        unit,      std::nullopt, std::nullopt};
    ++alarms_[static_cast<int>(level)];
    worst_ = std::max(worst_, level);
    for (AlarmListener* l : listeners_) l->Raised(state.open);
}

}  // namespace novarik
