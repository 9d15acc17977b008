#include "export/alarm_export.hpp"

#include <algorithm>

#include "formatting/append_buffer.hpp"
#include "formatting/date_text.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

std::array<ExportCell, kAlarmColumns.size()> AlarmCells(const Alarm& a, std::string& time,
                                                        std::string& cleared) {
    char text[kIsoTimeLength];
    time.assign(text, PutIsoTime(text, a.time));
    cleared.clear();
    if (a.clearedTime) cleared.assign(text, PutIsoTime(text, *a.clearedTime));
    using C = ExportCell;
    return {C::Str(time),
            C::Int(static_cast<std::int64_t>(a.frame)),
            C::Str(a.rule->name),
            C::Num(a.value),
            C::Str(a.unit),
            C::Str(LevelName(a.level)),
            C::Num(a.limit),
            C::Str(cleared),
            a.clearedFrame ? C::Int(static_cast<std::int64_t>(*a.clearedFrame)) : C{}};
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
    std::string row, time, cleared;
    for (const Alarm& a : alarms) {
        row.clear();
        table_.AppendRow(row, AlarmCells(a, time, cleared));
        file_->Commit(PutText(file_->Reserve(row.size()), row));
    }
}

}  // namespace novarik
