// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/archive_alarms.hpp"

#include <algorithm>
#include <map>
#include <tuple>

namespace novarik {

namespace {

// A checker's alarms, each with the pass that was being replayed when it was raised.
class PassAlarms final : public AlarmListener {
  public:
    explicit PassAlarms(const std::size_t& pass) : pass_(pass) {}
    std::vector<Alarm> alarms;  // in the order of their ids
    std::vector<std::size_t> passes;

    void Raised(const Alarm& a) override {
        alarms.push_back(a);
        passes.push_back(pass_);
    }
    void LevelChanged(const Alarm& a, const AlarmStep&) override { Update(a); }
    void Ended(const Alarm& a) override { Update(a); }

  private:
    void Update(const Alarm& a) {
        const auto it =
            std::lower_bound(alarms.begin(), alarms.end(), a.id,
                             [](const Alarm& k, std::uint64_t id) { return k.id < id; });
        if (it != alarms.end() && it->id == a.id) *it = a;
    }
    const std::size_t& pass_;
};

// Passes replayed together: few enough that their alarms are small, many enough that the
// queries are few.
constexpr std::size_t kPassesAtOnce = 64;

}  // namespace

void EachArchiveAlarm(ArchiveStore& store, const Limits& limits, const AlarmQuery& query,
                      const std::function<bool(const ArchivedAlarm&)>& take) {
    const std::uint32_t from = query.from.value_or(0);
    const std::uint32_t to = query.to.value_or(UINT32_MAX);
    const std::vector<PassSummary> all = store.Passes();
    std::vector<const PassSummary*> passes;  // those of the span, by start then station
    for (const PassSummary& p : all)
        if ((!query.station || p.station == *query.station) && p.end >= from && p.start <= to)
            passes.push_back(&p);
    std::stable_sort(passes.begin(), passes.end(),
                     [](const PassSummary* a, const PassSummary* b) {
                         return std::tie(a->start, a->station) < std::tie(b->start, b->station);
                     });
    // A pass's alarms are its own (each ends with its pass), so passes can be replayed a group
    // at a time: each group's alarms come before the next group's in the order asked.
    for (std::size_t first = 0; first < passes.size(); first += kPassesAtOnce) {
        const std::size_t last = std::min(passes.size(), first + kPassesAtOnce);
        std::map<std::string, std::vector<const PassSummary*>> byStation;
        for (std::size_t i = first; i < last; ++i) byStation[passes[i]->station].push_back(passes[i]);
        std::vector<ArchivedAlarm> out;
        for (const auto& entry : byStation) {
            // Named, not bound: the replay's callback refers to them.
            const std::string& station = entry.first;
            const std::vector<const PassSummary*>& mine = entry.second;
            LimitChecker checker(limits);
            checker.CutPassesByTime(false);
            std::size_t pass = 0;
            PassAlarms collect(pass);
            checker.AddListener(&collect);
            std::int64_t heardLast = -1;
            auto heard = [&](std::uint32_t time) {
                // Beacons come first, then samples from the first pass again.
                if (time < heardLast) {
                    checker.EndPass();
                    pass = 0;
                }
                heardLast = time;
                for (; pass + 1 < mine.size() && time >= mine[pass + 1]->start; ++pass)
                    checker.EndPass();
            };
            // Up to where the station's next pass begins, as one replay of them all read.
            store.Replay(station, mine.front()->start, mine.back()->end,
                         checker.Wants().channels.value_or(std::vector<std::int32_t>{}),
                         checker, heard);
            checker.EndPass();
            for (std::size_t i = 0; i < collect.alarms.size(); ++i) {
                const Alarm& a = collect.alarms[i];
                const PassSummary& p = *mine[collect.passes[i]];
                // Those of the span: raised before its end, and lasting into it.
                const std::uint32_t ended = a.clearedTime.value_or(p.end);
                if (a.highest.level < query.least || a.time > to || ended < from) continue;
                out.push_back(ArchivedAlarm{station, p.start, p.end, a});
            }
        }
        // Beacons came before samples: the alarms of a pass in the order of their values'
        // times.
        std::stable_sort(out.begin(), out.end(),
                         [](const ArchivedAlarm& a, const ArchivedAlarm& b) {
                             return std::tie(a.passStart, a.station, a.alarm.time) <
                                    std::tie(b.passStart, b.station, b.alarm.time);
                         });
        for (const ArchivedAlarm& a : out)
            if (!take(a)) return;
    }
}

std::vector<ArchivedAlarm> ArchiveAlarms(ArchiveStore& store, const Limits& limits,
                                         const AlarmQuery& query) {
    std::vector<ArchivedAlarm> out;
    EachArchiveAlarm(store, limits, query, [&out](const ArchivedAlarm& a) {
        out.push_back(a);
        return true;
    });
    return out;
}

}  // namespace novarik
