// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/alarm_export.hpp"

#include <algorithm>

#include "formatting/append_buffer.hpp"
#include "formatting/date_text.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

// Turns the alarms raised by a LimitChecker into one table, as CSV or JSON Lines. The constructor
// registers the export as the checker's listener, Begin takes the output file and drops the alarms
// of an earlier run, and End writes a row for each alarm held by then. Cells only view the strings
// in AlarmTexts, so a row has to be appended before those texts are filled again.
std::array<ExportCell, kAlarmColumns.size()> AlarmCells(const Alarm& a, AlarmTexts& texts) {
    char text[kIsoTimeLength];
    texts.time.assign(text, PutIsoTime(text, a.time));
    // The texts are reused from row to row: without this, an alarm that never cleared would show
    // the clearing time of the one before it.
    texts.cleared.clear();
    if (a.clearedTime) texts.cleared.assign(text, PutIsoTime(text, *a.clearedTime));
    texts.highest.assign(text, PutIsoTime(text, a.highest.time));
    using C = ExportCell;
    return {C::Str(texts.time),
            C::Int(static_cast<std::int64_t>(a.frame)),
            C::Str(a.rule->name),
            C::Num(a.value),
            C::Str(a.unit),
            C::Str(LevelName(a.level)),
            C::Num(a.limit),
            C::Str(texts.cleared),
            a.clearedFrame ? C::Int(static_cast<std::int64_t>(*a.clearedFrame)) : C{},
            C::Str(LevelName(a.highest.level)),
            C::Str(texts.highest)};
}

AlarmExport::AlarmExport(ExportFormat format, LimitChecker& checker)
    : format_(format), table_(format, kAlarmColumns) {
    checker.AddListener(this);
}

std::vector<std::string> AlarmExport::OutputSuffixes() const {
    return {".alarms" + std::string(ExportExtension(format_))};
}

void AlarmExport::Begin(const RunStart&, std::span<AppendBuffer* const> files) {
    file_ = files[0];
    alarms.clear();
    std::string header;
    table_.AppendHeader(header);
    if (!header.empty()) file_->Commit(PutText(file_->Reserve(header.size()), header));
}

void AlarmExport::End() {
    std::string row;
    AlarmTexts texts;
    for (const Alarm& a : alarms) {
        row.clear();
        table_.AppendRow(row, AlarmCells(a, texts));
        file_->Commit(PutText(file_->Reserve(row.size()), row));
    }
}

}  // namespace novarik
