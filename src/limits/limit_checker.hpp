#pragma once

// Judges every value of a run against the limits as it arrives, and tells who listens when a
// value's level rises or falls back (an alarm and its clearing).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "limits/limits.hpp"
#include "protocol/records.hpp"

namespace novarik {

// One alarm: a rule's level from the value that raised it until a value brought it back.
struct Alarm {
    std::uint64_t id = 0;  // 1 for the run's first alarm
    const LimitRule* rule = nullptr;
    Level level = Level::Ok;
    std::uint32_t time = 0;  // of the value that raised it
    std::uint64_t frame = 0;
    double value = 0.0;
    double limit = 0.0;  // the limit it crossed (for a status bit: its state)
    std::string_view unit;
    std::optional<std::uint32_t> clearedTime;  // once a value came back
    std::optional<std::uint64_t> clearedFrame;
};

class AlarmListener {
  public:
    virtual ~AlarmListener() = default;
    virtual void Raised(const Alarm&) {}
    // The alarm with its clearing set.
    virtual void Cleared(const Alarm&) {}
};

class LimitChecker final : public RecordSink {
  public:
    explicit LimitChecker(const Limits& limits);

    void AddListener(AlarmListener* listener) { listeners_.push_back(listener); }

    // Samples only when a rule names a channel.
    RecordNeeds Needs() const override {
        return channelRule_.empty() ? RecordNeeds::Beacons : RecordNeeds::BeaconsAndSamples;
    }
    std::optional<std::vector<std::int32_t>> Channels() const override;
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;

    // Alarms raised so far, by level; values judged red and yellow so far.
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
        Alarm open;
    };
    void Judge(State& state, double value, std::string_view unit, std::uint32_t time,
               std::uint64_t frame);

    std::vector<State> states_;
    std::vector<std::int32_t> channelRule_;  // by channel number: index into states_, or -1
    std::vector<std::size_t> beaconRules_;   // beacon fields and status bits
    std::vector<AlarmListener*> listeners_;
    std::uint64_t alarms_[3] = {};
    std::uint64_t values_[3] = {};
    std::uint64_t nextId_ = 1;
    Level worst_ = Level::Ok;
};

}  // namespace novarik
