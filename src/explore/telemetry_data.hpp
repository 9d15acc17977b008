// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the telemetry explorer shows, without Qt: every beacon frame as a compact row, every
// channel and beacon field as a time series, and the passes. Filled from a run's records (a log
// or a live capture) or from an archive.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "archive/drawing_columns.hpp"
#include "limits/limit_checker.hpp"
#include "protocol/beacon.hpp"
#include "protocol/records.hpp"

namespace novarik {

// The frame bytes a beacon's fields are read from: positions 1 to 47 of every layout.
inline constexpr std::size_t kBeaconPrefix = 48;

struct ExplorerBeacon {
    std::uint64_t number = 0;  // the report's Frame #, or the row in time order of an archive
    std::uint32_t time = 0;
    std::uint32_t pass = 0;     // index into TelemetryData::passes (of the first station)
    std::uint16_t station = 0;  // index into TelemetryData::stations: the first to hear it
    std::uint32_t heard = 0;    // index into TelemetryData::hearings
    std::uint16_t length = 0;   // frame length, up to kBeaconPrefix
    std::uint16_t status1 = 0, status2 = 0;
    std::int32_t voltageRaw = 0, currentRaw = 0;
    std::uint8_t type = 0, mode = 0;
    bool knownLayout = false;
    bool isShort = false;     // short of its layout's words: no values
    Level level = Level::Ok;  // the worst of its fields and status bits, each on its own
};

// Who heard a beacon of an archive: every station, the first to hear it first, and the pass
// of each ("DL0ABC, OK1XYZ" and "1, 1").
struct ExplorerHearing {
    std::string stations, passes;
};

struct ExplorerPass {
    std::uint16_t station = 0;
    std::uint32_t start = 0, end = 0;
    std::uint32_t last = 0;  // the time heard last, which the next is measured from
};

// One plottable series: a telemetry channel or a beacon field.
struct ExplorerSeries {
    std::string name;  // the channel's name, "#N" for a channel without one, or the field's name
    std::optional<std::int32_t> channel;
    std::string unit;
    std::uint64_t count = 0;
    std::optional<double> min, max, last;
    bool loaded = false;  // times/values hold every point (an archive's are read when asked)
    // Until loaded, an archive's times/values may hold only each hour's first, smallest,
    // largest and last point: what a plot of years needs, read from the archive's hours.
    bool overview = false;
    std::vector<std::uint32_t> times;
    std::vector<double> values;

    void Add(std::uint32_t t, double v);
};

struct TelemetryData {
    std::vector<std::string> stations;
    std::vector<ExplorerPass> passes;  // in time order
    std::vector<ExplorerHearing> hearings;
    std::vector<ExplorerBeacon> beacons;
    std::vector<std::uint8_t> beaconBytes;  // kBeaconPrefix bytes per beacon, in row order
    std::vector<ExplorerSeries> series;     // channels and beacon fields
    std::string source;                     // the log's path or the archive's location
    bool fromArchive = false;
    // What values are judged by (none: nothing is), and the alarms raised, in the order of
    // their times; their rules point into *limits.
    std::shared_ptr<const Limits> limits;
    std::vector<Alarm> alarms;
    std::vector<std::uint16_t> alarmStations;  // of an archive: the station of each alarm
    // Bumped whenever rows or points were added.
    std::uint64_t generation = 0;

    // The beacon's report entry, character field and hex dump, read again from its bytes.
    BeaconEntry Entry(std::size_t row, std::string* characters = nullptr,
                      std::string* hexDump = nullptr) const;
    const ExplorerSeries* FindSeries(const std::string& name) const;
    // The rule that judges a series' values, or none.
    const LimitRule* RuleOf(const ExplorerSeries& series) const;
    std::uint32_t FirstTime() const;
    std::uint32_t LastTime() const;
};

// Takes a frame's time into the passes: the last pass grows, or the time begins another
// (BeginsAnotherPass).
void ExtendPasses(std::vector<ExplorerPass>& passes, std::uint32_t time);

// Collects a run's records into data, after what it holds (the captures of one live session
// go into one data); passes are kept up to date as frames arrive, and with data.limits every
// value is judged as it comes.
class TelemetryCollector final : public RecordSink, private AlarmListener {
  public:
    TelemetryCollector(TelemetryData& data, std::string station = "");

    void OnFrame(const FrameRecord& f) override;
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;
    // The end of a log or capture ends its pass and the pass's alarms.
    void End() override {
        if (checker_) checker_->EndPass();
    }

  private:
    ExplorerSeries& Channel(const SampleRecord& s);
    void Raised(const Alarm& a) override;
    void LevelChanged(const Alarm& a, const AlarmStep&) override { Update(a); }
    void Ended(const Alarm& a) override { Update(a); }
    void Update(const Alarm& a);

    TelemetryData& data_;
    std::unique_ptr<LimitChecker> checker_;
    std::unique_ptr<ValueLevels> levels_;
    std::array<std::uint8_t, kBeaconPrefix> frame_{};
    std::uint16_t frameLength_ = 0;
    std::vector<std::int32_t> channelIndex_;  // channel number -> series, -1 when none yet
    std::size_t firstField_ = 0;              // series index of the first beacon field
};

// Reads an archive's beacons, passes and channel summaries; series are read when first asked
// (LoadSeries). With limits, judges the beacons and lists the alarms of every pass. Throws
// ArchiveError.
void LoadArchive(ArchiveStore& store, TelemetryData& data,
                 std::shared_ptr<const Limits> limits = nullptr);
void LoadSeries(ArchiveStore& store, ExplorerSeries& series);
// Reads each hour's first, smallest, largest and last point of a series not loaded yet.
void LoadOverview(ArchiveStore& store, ExplorerSeries& series);
// Whether a plot of `columns` over [from, to] needs more of a series than each hour's points:
// where a column is narrower than an hour.
bool NeedsEveryPoint(double from, double to, int columns);

// The points of a series thinned for drawing: for each of `columns` equal spans of
// [from, to], its first, smallest, largest and last point in time order, so that every spike
// stays visible, and a break between passes wider than a span.
ThinnedPoints ThinForDrawing(const ExplorerSeries& s, double from, double to, int columns);

}  // namespace novarik
