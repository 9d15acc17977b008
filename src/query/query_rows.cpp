// SPDX-License-Identifier: GPL-3.0-or-later
#include "query/query_rows.hpp"

#include "formatting/date_text.hpp"

namespace novarik {

using C = ExportCell;

// Turns each kind of archive result into one row of cells, in the order of the matching column
// array, and picks the limits for an alarm listing. Times are formatted into the caller's
// QueryTexts, so a row must be used up before the same QueryTexts serves the next one. A missing
// optional value gives an empty cell, while a present 0 stays 0. A row short of a cell still
// compiles, padded with empty ones at its end, so a new column needs its cell added at the same
// position.
std::array<ExportCell, kChannelQueryColumns.size()> ChannelRow(const ChannelSummary& c,
                                                               QueryTexts& texts) {
    texts.a = IsoTime(c.first);
    texts.b = IsoTime(c.last);
    return {C::Str(c.name),
            c.channel ? C::Int(*c.channel) : C{},
            C::Str(c.unit),
            C::Int(static_cast<std::int64_t>(c.count)),
            C::Str(texts.a),
            C::Str(texts.b),
            c.min ? C::Num(*c.min) : C{},
            c.max ? C::Num(*c.max) : C{},
            c.lastValue ? C::Num(*c.lastValue) : C{}};
}

// Name, channel and unit come from the series, the rest from the point. An empty text counts as
// absent, like a missing raw or value.
std::array<ExportCell, kSeriesQueryColumns.size()> SeriesRow(const SeriesName& name,
                                                             const SeriesPoint& p,
                                                             QueryTexts& texts) {
    texts.a = IsoTime(p.time);
    return {C::Str(texts.a),
            C::Str(name.name),
            name.channel ? C::Int(*name.channel) : C{},
            p.raw ? C::Int(*p.raw) : C{},
            p.value ? C::Num(*p.value) : C{},
            C::Str(name.unit),
            p.text.empty() ? C{} : C::Str(p.text)};
}

std::array<ExportCell, kPassQueryColumns.size()> PassRow(const PassSummary& p, QueryTexts& texts) {
    texts.a = IsoTime(p.start);
    texts.b = IsoTime(p.end);
    auto n = [](std::uint64_t v) { return C::Int(static_cast<std::int64_t>(v)); };
    return {C::Str(p.station), C::Str(texts.a), C::Str(texts.b), n(p.frames), n(p.beacons),
            n(p.samples),      n(p.newFrames),  n(p.red),        n(p.yellow)};
}

std::array<ExportCell, kAlarmQueryColumns.size()> AlarmRow(const ArchivedAlarm& a,
                                                           QueryTexts& texts) {
    texts.c = IsoTime(a.passStart);
    // The indexes follow the order of AlarmCells: 1 and 8 are skipped, so cells[9] lands under
    // highest_level. A change of that order must be carried over here.
    const auto cells = AlarmCells(a.alarm, texts.alarm);
    // The archive's alarms have no frame of a log: those cells are left out.
    return {C::Str(a.station), C::Str(texts.c), cells[0], cells[2], cells[3], cells[4],
            cells[5],          cells[6],        cells[7], cells[9], cells[10]};
}

Limits AlarmLimits(ArchiveStore& store, const std::optional<std::string>& file) {
    std::optional<Limits> stored;
    // A named file wins outright: the store is then not asked for its limits.
    if (!file) stored = store.StoredLimits();
    try {
        return stored ? std::move(*stored) : LoadLimits(file);
    } catch (const LimitsError& e) {
        throw ArchiveError(e.Where(), e.Reason());
    }
}

}  // namespace novarik
