// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Qt-free: what the main window shows of a run, gathered as any consumer gathers a run.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "protocol/beacon.hpp"
#include "protocol/records.hpp"

namespace novarik {

// The view, the selector and the chart hold this many beacons; the report has them all.
inline constexpr std::size_t kBeaconTableSize = 100;

struct ChartPoint {
    float voltage = 0.0f;
    bool isShort = false;  // the frame holds no measurement: not drawn
    std::string label;  // hh:mm:ss
};

// The first beacons of a run: each one's fields, the character field its report entry shows
// and its chart point, and how many beacons the run has had. The run fills one on its thread;
// the window shows a copy of its own (CopyFrom).
class BeaconView final : public RecordSink {
  public:
    SinkWants Wants() const override { return {RecordNeeds::Beacons, {}, {}, false}; }
    void Begin(const RunStart&, std::span<AppendBuffer* const>) override {
        std::lock_guard lock(mutex_);
        count_ = 0;
    }
    void OnBeacon(const BeaconRecord& b) override {
        std::lock_guard lock(mutex_);
        count_ = b.number;
        if (b.number > kBeaconTableSize) return;
        const std::size_t i = static_cast<std::size_t>(b.number - 1);
        entries_[i] = *b.entry;
        headers_[i].assign(b.characters);
        hexDumps_[i] = BeaconHexDump(b.bytes);
        points_[i] = ChartPoint{static_cast<float>(BatteryVoltage(*b.entry)), b.isShort,
                                TimeOfDayText(b.time)};
    }

    // What the other one holds now; `other` may be filled meanwhile.
    void CopyFrom(const BeaconView& other) {
        std::lock_guard lock(other.mutex_);
        count_ = other.count_;
        for (std::size_t i = 0; i < Shown(); ++i) {
            entries_[i] = other.entries_[i];
            headers_[i] = other.headers_[i];
            hexDumps_[i] = other.hexDumps_[i];
            points_[i] = other.points_[i];
        }
    }
    // After a run, what its files hold (a failed write cuts them back).
    void SetCount(std::uint64_t count) { count_ = count; }
    std::uint64_t Count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Rows the view and the chart may show.
    std::size_t Shown() const {
        return count_ < kBeaconTableSize ? static_cast<std::size_t>(count_) : kBeaconTableSize;
    }
    // Beacon n of the run, 1 <= n <= Shown().
    const BeaconEntry& Entry(std::uint64_t n) const { return entries_[n - 1]; }
    const std::string& Header(std::uint64_t n) const { return headers_[n - 1]; }
    const std::string& HexDump(std::uint64_t n) const { return hexDumps_[n - 1]; }
    const ChartPoint& Point(std::uint64_t n) const { return points_[n - 1]; }

  private:
    mutable std::mutex mutex_;  // between the run's thread and a copy being taken
    std::uint64_t count_ = 0;
    std::array<BeaconEntry, kBeaconTableSize> entries_;
    std::array<std::string, kBeaconTableSize> headers_;
    std::array<std::string, kBeaconTableSize> hexDumps_;
    std::array<ChartPoint, kBeaconTableSize> points_;
};

}  // namespace novarik
