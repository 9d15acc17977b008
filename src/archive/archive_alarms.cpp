#include "archive/archive_alarms.hpp"

#include <algorithm>
#include <tuple>

namespace novarik {

std::vector<ArchivedAlarm> ArchiveAlarms(ArchiveStore& store, const Limits& limits,
                                         const AlarmQuery& query) {
    const std::uint32_t from = query.from.value_or(0);
    const std::uint32_t to = query.to.value_or(UINT32_MAX);
    const std::vector<PassSummary> passes = store.Passes();
    const std::vector<std::string> stations =
        query.station ? std::vector<std::string>{*query.station} : store.Stations();
    std::vector<ArchivedAlarm> out;
    for (const std::string& station : stations) {
        LimitChecker checker(limits);
        // An alarm belongs to its pass: each pass is replayed whole, and ends its alarms.
        checker.CutPassesByTime(false);
        AlarmList collect;
        checker.AddListener(&collect);
        const std::vector<std::int32_t> channels =
            checker.Channels().value_or(std::vector<std::int32_t>{});
        for (const PassSummary& p : passes) {
            if (p.station != station || p.end < from || p.start > to) continue;
            collect.alarms.clear();
            store.Replay(station, p.start, p.end, channels, checker);
            checker.EndPass();
            // Beacons came before samples: the alarms in the order of their values' times.
            std::stable_sort(collect.alarms.begin(), collect.alarms.end(),
                             [](const Alarm& a, const Alarm& b) { return a.time < b.time; });
            for (const Alarm& a : collect.alarms) {
                // Those of the span: raised before its end, and lasting into it.
                const std::uint32_t ended = a.clearedTime.value_or(p.end);
                if (a.highest.level < query.least || a.time > to || ended < from) continue;
                out.push_back(ArchivedAlarm{station, p.start, p.end, a});
            }
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const ArchivedAlarm& a, const ArchivedAlarm& b) {
        return std::tie(a.passStart, a.station, a.alarm.time) <
               std::tie(b.passStart, b.station, b.alarm.time);
    });
    return out;
}

}  // namespace novarik
