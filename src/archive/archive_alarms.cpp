// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/archive_alarms.hpp"

#include <algorithm>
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

}  // namespace

std::vector<ArchivedAlarm> ArchiveAlarms(ArchiveStore& store, const Limits& limits,
                                         const AlarmQuery& query) {
    const std::uint32_t from = query.from.value_or(0);
    const std::uint32_t to = query.to.value_or(UINT32_MAX);
    const std::vector<PassSummary> all = store.Passes();
    const std::vector<std::string> stations =
        query.station ? std::vector<std::string>{*query.station} : store.Stations();
    std::vector<ArchivedAlarm> out;
    for (const std::string& station : stations) {
        // The station's passes that reach into the span, replayed whole in one go: a pass
        // ends its alarms where the next one's receptions begin.
        std::vector<const PassSummary*> passes;
        for (const PassSummary& p : all)
            if (p.station == station && p.end >= from && p.start <= to) passes.push_back(&p);
        if (passes.empty()) continue;
        std::sort(passes.begin(), passes.end(),
                  [](const PassSummary* a, const PassSummary* b) { return a->start < b->start; });
        LimitChecker checker(limits);
        checker.CutPassesByTime(false);
        std::size_t pass = 0;
        PassAlarms collect(pass);
        checker.AddListener(&collect);
        std::int64_t last = -1;
        auto heard = [&](std::uint32_t time) {
            // Beacons come first, then samples from the first pass again.
            if (time < last) {
                checker.EndPass();
                pass = 0;
            }
            last = time;
            for (; pass + 1 < passes.size() && time >= passes[pass + 1]->start; ++pass)
                checker.EndPass();
        };
        store.Replay(station, passes.front()->start, passes.back()->end,
                     checker.Wants().channels.value_or(std::vector<std::int32_t>{}), checker,
                     heard);
        checker.EndPass();
        for (std::size_t i = 0; i < collect.alarms.size(); ++i) {
            const Alarm& a = collect.alarms[i];
            const PassSummary& p = *passes[collect.passes[i]];
            // Those of the span: raised before its end, and lasting into it.
            const std::uint32_t ended = a.clearedTime.value_or(p.end);
            if (a.highest.level < query.least || a.time > to || ended < from) continue;
            out.push_back(ArchivedAlarm{station, p.start, p.end, a});
        }
    }
    // Beacons came before samples: the alarms of a pass in the order of their values' times.
    std::stable_sort(out.begin(), out.end(), [](const ArchivedAlarm& a, const ArchivedAlarm& b) {
        return std::tie(a.passStart, a.station, a.alarm.time) <
               std::tie(b.passStart, b.station, b.alarm.time);
    });
    return out;
}

}  // namespace novarik
