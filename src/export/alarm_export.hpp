// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The alarms of a decoded pass as data (NAME.alarms.csv or .jsonl), one row per alarm in the
// order they were raised, in the same forms as the pass's other exports.

#include <array>
#include <span>
#include <string>
#include <vector>

#include "export/pass_export.hpp"
#include "limits/limit_checker.hpp"

namespace novarik {

// clang-format off
inline constexpr std::array kAlarmColumns = {
    ExportColumn{"time", ""},           // of the value that raised it, UTC
    ExportColumn{"frame", ""},          // that value's frame among all frames of the log
    ExportColumn{"name", ""},           // as the limits file names it
    ExportColumn{"value", ""},          // that value, in the unit of the next column
    ExportColumn{"unit", ""},
    ExportColumn{"level", ""},          // yellow or red
    ExportColumn{"limit", ""},          // the limit it crossed (a status bit: its state)
    ExportColumn{"cleared", ""},        // when a value came back inside, UTC; empty if none did
    ExportColumn{"cleared_frame", ""},
    ExportColumn{"highest_level", ""},  // the highest level it reached while it lasted
    ExportColumn{"highest_at", ""},     // when it first reached it, UTC
};
// clang-format on

// Texts the cells point into.
struct AlarmTexts {
    std::string time, cleared, highest;
};
std::array<ExportCell, kAlarmColumns.size()> AlarmCells(const Alarm& a, AlarmTexts& texts);

// Hears a checker's alarms and writes them when the run ends (an alarm's row is whole only once
// it has cleared, or the pass has ended).
class AlarmExport final : public RecordSink, public AlarmList {
  public:
    AlarmExport(ExportFormat format, LimitChecker& checker);

    std::vector<std::string> OutputSuffixes() const override;
    SinkWants Wants() const override { return {RecordNeeds::Beacons, {}, {}, false}; }
    void Begin(const RunStart&, std::span<AppendBuffer* const> files) override;
    void End() override;

  private:
    ExportFormat format_;
    TableWriter table_;
    AppendBuffer* file_ = nullptr;
};

}  // namespace novarik
