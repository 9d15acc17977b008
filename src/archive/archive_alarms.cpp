#include "archive/archive_alarms.hpp"

#include <algorithm>
#include <tuple>

namespace novarik {

std::vector<ArchivedAlarm> ArchiveAlarms(ArchiveStore& store, const Limits& limits,
                                         const AlarmQuery& query) {
    const std::vector<PassSummary> passes = store.Passes();
    const std::vector<std::string> stations =
        query.station ? std::vector<std::string>{*query.station} : store.Stations();
    std::vector<ArchivedAlarm> out;
    for (const std::string& station : stations) {
        LimitChecker checker(limits);
        AlarmList collect;
        checker.AddListener(&collect);
        store.Replay(station, query.from.value_or(0), query.to.value_or(UINT32_MAX),
                     checker.Channels().value_or(std::vector<std::int32_t>{}), checker);
        // Beacons came before samples: the alarms in the order of their values' times.
        std::stable_sort(collect.alarms.begin(), collect.alarms.end(),
                         [](const Alarm& a, const Alarm& b) { return a.time < b.time; });
        for (const Alarm& a : collect.alarms) {
            if (a.level < query.least) continue;
            ArchivedAlarm& row = out.emplace_back(ArchivedAlarm{station, 0, 0, a});
            // The station's last pass that had begun when the value came (a record's time may
            // lie a little before its frame's).
            for (const PassSummary& p : passes) {
                if (p.station != station) continue;
                if (p.start > a.time && row.passEnd != 0) break;
                row.passStart = p.start;
                row.passEnd = p.end;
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
