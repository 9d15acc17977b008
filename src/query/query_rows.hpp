// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The archive's answers as rows in the export's conventions, for every program that shows
// them (the command line's tables, CSV and JSON Lines; the dashboard's JSON).

#include <array>
#include <optional>
#include <string>

#include "archive/archive.hpp"
#include "archive/archive_alarms.hpp"
#include "export/alarm_export.hpp"
#include "export/pass_export.hpp"

namespace novarik {

// clang-format off
inline constexpr std::array kChannelQueryColumns = {
    ExportColumn{"name", ""}, ExportColumn{"channel", ""}, ExportColumn{"unit", ""},
    ExportColumn{"count", ""}, ExportColumn{"first_time", ""}, ExportColumn{"last_time", ""},
    ExportColumn{"min", ""}, ExportColumn{"max", ""}, ExportColumn{"last", ""},
};
inline constexpr std::array kSeriesQueryColumns = {
    ExportColumn{"time", ""}, ExportColumn{"name", ""}, ExportColumn{"channel", ""},
    ExportColumn{"raw", ""}, ExportColumn{"value", ""}, ExportColumn{"unit", ""},
    ExportColumn{"text", ""},
};
inline constexpr std::array kPassQueryColumns = {
    ExportColumn{"station", ""}, ExportColumn{"start", ""}, ExportColumn{"end", ""},
    ExportColumn{"frames", ""}, ExportColumn{"beacons", ""}, ExportColumn{"samples", ""},
    ExportColumn{"new_frames", ""}, ExportColumn{"red_values", ""},
    ExportColumn{"yellow_values", ""},
};
inline constexpr std::array kAlarmQueryColumns = {
    ExportColumn{"station", ""}, ExportColumn{"pass", ""}, ExportColumn{"time", ""},
    ExportColumn{"name", ""}, ExportColumn{"value", ""}, ExportColumn{"unit", ""},
    ExportColumn{"level", ""}, ExportColumn{"limit", ""}, ExportColumn{"cleared", ""},
    ExportColumn{"highest_level", ""}, ExportColumn{"highest_at", ""},
};
// clang-format on

// Room for the texts a row's cells point into.
struct QueryTexts {
    std::string a, b, c;
    AlarmTexts alarm;
};

std::array<ExportCell, kChannelQueryColumns.size()> ChannelRow(const ChannelSummary& c,
                                                               QueryTexts& texts);
std::array<ExportCell, kSeriesQueryColumns.size()> SeriesRow(const SeriesName& name,
                                                             const SeriesPoint& p,
                                                             QueryTexts& texts);
std::array<ExportCell, kPassQueryColumns.size()> PassRow(const PassSummary& p, QueryTexts& texts);
std::array<ExportCell, kAlarmQueryColumns.size()> AlarmRow(const ArchivedAlarm& a,
                                                           QueryTexts& texts);

// The limits an archive's alarms are listed by: those of `file`, else those its levels were
// judged by, else the user's or the shipped ones. Throws ArchiveError.
Limits AlarmLimits(ArchiveStore& store, const std::optional<std::string>& file);

}  // namespace novarik
