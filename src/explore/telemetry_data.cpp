// SPDX-License-Identifier: GPL-3.0-or-later
#include "explore/telemetry_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "archive/archive_alarms.hpp"
#include "protocol/channel_table.hpp"

namespace novarik {

// The min, max and last follow the order of arrival, so last is the value added most recently even
// when its time is not the latest. The times and values stay parallel: entry i of one belongs to
// entry i of the other, and the times never decrease, which the binary searches in ThinForDrawing
// rely on.
void ExplorerSeries::Add(std::uint32_t t, double v) {
    ++count;
    if (!min || v < *min) min = v;
    if (!max || v > *max) max = v;
    last = v;
    // Points arrive in the log's order; a time that goes back keeps the series sorted.
    if (times.empty() || t >= times.back()) {
        times.push_back(t);
        values.push_back(v);
        return;
    }
    // The position goes after any equal times, so points with the same time keep their order of
    // arrival: adding 20 to 10, 20, 30 gives position 2. Both inserts must use this one position,
    // taken before either vector changes.
    const auto at = std::upper_bound(times.begin(), times.end(), t) - times.begin();
    times.insert(times.begin() + at, t);
    values.insert(values.begin() + at, v);
}

// Decodes the row again from its stored bytes instead of keeping a full entry per beacon. The row
// must exist; either text pointer may be null when that text is not wanted.
BeaconEntry TelemetryData::Entry(std::size_t row, std::string* characters,
                                 std::string* hexDump) const {
    const ExplorerBeacon& b = beacons[row];
    FrameBuffer frame;
    frame.length = b.length;
    // Row k's bytes start at k * kBeaconPrefix, so whoever adds a beacon must add exactly
    // kBeaconPrefix bytes as well. The frame's content starts at index 1 of its buffer.
    std::memcpy(&frame.bytes[1], &beaconBytes[row * kBeaconPrefix], kBeaconPrefix);
    BeaconEntry e;
    std::string field;
    ReadBeacon(frame, e, field);
    if (characters != nullptr) *characters = std::move(field);
    if (hexDump != nullptr) *hexDump = BeaconHexDump(frame.Readable());
    return e;
}

// The pointer goes into the series vector and holds only until a series is added or the data is
// replaced.
const ExplorerSeries* TelemetryData::FindSeries(const std::string& name) const {
    for (const ExplorerSeries& s : series)
        if (s.name == name) return &s;
    return nullptr;
}

// A channel is looked up by number and a beacon field by name. Null means that there are no
// limits, the name is no beacon field, or the limits give no rule.
const LimitRule* TelemetryData::RuleOf(const ExplorerSeries& series) const {
    if (!limits) return nullptr;
    if (series.channel) return limits->RuleOfChannel(*series.channel);
    const auto field = FindBeaconField(series.name);
    return field ? limits->RuleOfField(*field) : nullptr;
}

namespace {

// The worst level wins whatever the counts: one red and three yellow values make the beacon Red.
Level BeaconLevel(const ValueLevels& levels, const BeaconEntry& e) {
    int red = 0, yellow = 0;
    levels.Beacon(e, red, yellow);
    return red > 0 ? Level::Red : yellow > 0 ? Level::Yellow : Level::Ok;
}

}  // namespace

std::uint32_t TelemetryData::FirstTime() const {
    return passes.empty() ? 0 : passes.front().start;
}

std::uint32_t TelemetryData::LastTime() const {
    std::uint32_t last = 0;
    // Every pass is looked at because passes of several stations may overlap: ends of 500 and then
    // 450 give 500.
    for (const ExplorerPass& p : passes) last = std::max(last, p.end);
    return last;
}

namespace {

// The beacon fields of a run's records: every point arrives with its beacon.
void AddBeaconFields(std::vector<ExplorerSeries>& series) {
    // The series are added in the order of kBeaconFields without gaps, since OnBeacon finds each
    // by its offset from the first. Marking them loaded keeps LoadSeries and LoadOverview from
    // clearing points that came from a run.
    for (const BeaconField& f : kBeaconFields) {
        ExplorerSeries& s = series.emplace_back();
        s.name = std::string(f.name);
        s.unit = std::string(f.unit);
        s.loaded = true;
    }
}

// Fills only what the entry and the two type bytes give; the caller sets the number, pass, length,
// layout and level.
void FillBeaconRow(ExplorerBeacon& row, const BeaconEntry& e, std::uint8_t type,
                   std::uint8_t mode) {
    row.time = e.Time;
    row.status1 = e.Status1;
    row.status2 = e.Status2;
    row.voltageRaw = e.BatteryVoltageRaw;
    row.currentRaw = e.PowerCurrentRaw;
    row.type = type;
    row.mode = mode;
}

}  // namespace

TelemetryCollector::TelemetryCollector(TelemetryData& data, std::string station) : data_(data) {
    if (data_.stations.empty()) data_.stations = {std::move(station)};
    // A later capture of the same session goes on with the series it already has.
    const auto field = std::find_if(
        data_.series.begin(), data_.series.end(),
        [](const ExplorerSeries& s) { return !s.channel && s.name == kBeaconFields[0].name; });
    // When the fields are not there yet, this is the size of the vector, which is where the first
    // of them is about to go: with 5 series present, the fields start at index 5.
    firstField_ = static_cast<std::size_t>(field - data_.series.begin());
    if (field == data_.series.end()) AddBeaconFields(data_.series);
    // The limits have to be in the data before the collector is built, as they are looked at only
    // here. The checker reports back through Raised and Update, while levels_ judges single
    // beacons for their rows.
    if (data_.limits) {
        checker_ = std::make_unique<LimitChecker>(*data_.limits);
        checker_->AddListener(this);
        levels_ = std::make_unique<ValueLevels>(*data_.limits);
    }
}

void TelemetryCollector::Raised(const Alarm& a) {
    data_.alarms.push_back(a);
}

// An alarm is matched by id and rule together and replaced in place, so its position in the list
// stays. One that is not found changes nothing.
void TelemetryCollector::Update(const Alarm& a) {
    // The open alarm of a rule is among the last ones raised.
    for (auto it = data_.alarms.rbegin(); it != data_.alarms.rend(); ++it)
        if (it->id == a.id && it->rule == a.rule) {
            *it = a;
            return;
        }
}

// Only the last pass can grow. When it does not take the time, or there is no pass yet, a new one
// of station 0 begins and ends at that time.
void ExtendPasses(std::vector<ExplorerPass>& passes, std::uint32_t time) {
    if (!passes.empty()) {
        ExplorerPass& p = passes.back();
        // Take works on a copy, so its start and end are written back only when it accepts the
        // time.
        PassSpan span{p.start, p.end, p.last};
        if (span.Take(time)) {
            p.start = static_cast<std::uint32_t>(span.start);
            p.end = static_cast<std::uint32_t>(span.end);
            p.last = time;
            return;
        }
    }
    passes.push_back(ExplorerPass{0, time, time, time});
}

// Keeps the beacon frame's first bytes until OnBeacon stores them with the row, so it has to be
// called before OnBeacon for the same frame.
void TelemetryCollector::OnFrame(const FrameRecord& f) {
    if (!f.beaconFrame) return;
    // Without this, a frame shorter than the one before would keep the tail of the older bytes.
    frame_.fill(0);
    const std::size_t n = std::min(f.bytes.size(), kBeaconPrefix - 1);
    std::memcpy(&frame_[0], f.bytes.data(), n);
    frameLength_ = static_cast<std::uint16_t>(std::min<std::int64_t>(f.length, kBeaconPrefix));
    ++data_.generation;
}

void TelemetryCollector::OnBeacon(const BeaconRecord& b) {
    // This comes first because the row refers to the last pass, which exists only after this call.
    ExtendPasses(data_.passes, b.time);
    ExplorerBeacon& row = data_.beacons.emplace_back();
    FillBeaconRow(row, *b.entry, b.beaconType, b.mode);
    row.number = b.number;
    row.pass = static_cast<std::uint32_t>(data_.passes.size() - 1);
    row.length = frameLength_;
    row.knownLayout = b.knownLayout;
    row.isShort = b.isShort;
    if (levels_ && b.knownLayout && !b.isShort) row.level = BeaconLevel(*levels_, *b.entry);
    if (checker_) checker_->OnBeacon(b);
    // The bytes are added for short beacons too; skipping them would shift the offset of every
    // later row.
    data_.beaconBytes.insert(data_.beaconBytes.end(), frame_.begin(), frame_.end());
    ++data_.generation;
    // A short beacon keeps its row and bytes but adds no points, as it holds no measurement.
    if (b.isShort) return;
    const auto values = BeaconFieldValues(b);
    for (std::size_t i = 0; i < values.size(); ++i)
        data_.series[firstField_ + i].Add(b.time, values[i]);
}

// Finds or creates the series of a sample's channel. The result is a reference into a vector that
// may grow, so it must not be kept across calls; channelIndex_ holds positions for the same
// reason.
ExplorerSeries& TelemetryCollector::Channel(const SampleRecord& s) {
    const auto number = static_cast<std::size_t>(std::max(0, s.channel));
    // A slot of -1 means not looked up yet. Channel 7 as the first sample makes 8 slots, and only
    // slot 7 is then filled.
    if (number >= channelIndex_.size()) channelIndex_.resize(number + 1, -1);
    std::int32_t& index = channelIndex_[number];
    if (index < 0) {
        // The search runs when the slot is still empty and picks up a series that an earlier
        // capture left in the data.
        for (std::size_t i = 0; i < data_.series.size(); ++i)
            if (data_.series[i].channel == s.channel) index = static_cast<std::int32_t>(i);
    }
    if (index < 0) {
        index = static_cast<std::int32_t>(data_.series.size());
        ExplorerSeries& c = data_.series.emplace_back();
        c.channel = s.channel;
        c.name = s.name.empty() ? "#" + std::to_string(s.channel) : std::string(s.name);
        c.unit = std::string(s.unit);
        c.loaded = true;
    }
    return data_.series[static_cast<std::size_t>(index)];
}

void TelemetryCollector::OnSample(const SampleRecord& s) {
    ExtendPasses(data_.passes, s.time);
    ExplorerSeries& c = Channel(s);
    // A sample that is not a number raises the count only, so a series can count more samples than
    // it has points.
    if (s.kind == SampleValue::Number)
        c.Add(s.time, s.value);
    else
        ++c.count;
    if (checker_) checker_->OnSample(s);
    ++data_.generation;
}

// Replaces all of the data. Beacons, passes and alarms are loaded whole, but a series gets only
// its summary; its points come later through LoadSeries or LoadOverview.
void LoadArchive(ArchiveStore& store, TelemetryData& data, std::shared_ptr<const Limits> limits) {
    data = TelemetryData{};
    data.source = store.Location();
    data.fromArchive = true;
    data.limits = std::move(limits);
    std::optional<ValueLevels> levels;
    if (data.limits) levels.emplace(*data.limits);
    // Stations are only ever appended, so an index handed out earlier stays valid while the
    // loading goes on.
    auto stationIndex = [&data](std::string_view call) {
        for (std::size_t i = 0; i < data.stations.size(); ++i)
            if (data.stations[i] == call) return static_cast<std::uint16_t>(i);
        data.stations.emplace_back(call);
        return static_cast<std::uint16_t>(data.stations.size() - 1);
    };
    for (const PassSummary& p : store.Passes())
        data.passes.push_back(ExplorerPass{stationIndex(p.station), p.start, p.end, p.end});

    // A beacon belongs to the pass of its station that holds its time.
    std::vector<std::vector<std::uint32_t>> passesOf;
    auto passOf = [&](std::uint16_t station, std::uint32_t time) -> std::uint32_t {
        // A beacon can name a station that has no pass; the lists are then built again so that the
        // new index has an entry, if an empty one.
        if (passesOf.size() < data.stations.size()) {
            passesOf.assign(data.stations.size(), {});
            for (std::uint32_t i = 0; i < data.passes.size(); ++i)
                passesOf[data.passes[i].station].push_back(i);
        }
        const auto& list = passesOf[station];
        // Picks the station's last pass that starts at or before the time: with starts 100, 200
        // and 300, time 250 gives the one at 200. The list has to be in order of start; with no
        // such pass the result is 0.
        auto it = std::upper_bound(
            list.begin(), list.end(), time,
            [&](std::uint32_t t, std::uint32_t i) { return t < data.passes[i].start; });
        return it == list.begin() ? 0 : *(it - 1);
    };

    std::uint64_t number = 0;
    FrameBuffer frame;
    BeaconEntry e;
    std::string characters;
    std::map<std::string, std::uint32_t> hearingIndex;
    std::string key;
    store.Beacons(static_cast<int>(kBeaconPrefix) - 1, [&](const ArchivedBeacon& b) {
        ExplorerBeacon& row = data.beacons.emplace_back();
        row.number = ++number;
        // Every station that heard it, the first first, each with its pass.
        ExplorerHearing hearing;
        // For "A,B" the parts start at 0 and 2, and the next start, 4, is past the length of 3 and
        // ends the loop. An empty text still makes one turn, so each row gets a station and a
        // pass.
        for (std::size_t at = 0; at <= b.station.size();) {
            std::size_t comma = b.station.find(',', at);
            if (comma == std::string_view::npos) comma = b.station.size();
            const std::uint16_t station = stationIndex(b.station.substr(at, comma - at));
            const std::uint32_t pass = passOf(station, b.time);
            if (hearing.stations.empty()) {
                row.station = station;
                row.pass = pass;
            } else {
                hearing.stations += ", ";
                hearing.passes += ", ";
            }
            hearing.stations += data.stations[station];
            // Passes are counted from 1 in this text and from 0 in row.pass.
            hearing.passes += std::to_string(pass + 1);
            at = comma + 1;
        }
        key = hearing.stations + '\n' + hearing.passes;
        // Beacons heard by the same stations in the same passes share one hearing. The index
        // offered is the size before the push, so it is right only if the push follows at once
        // when the key is new.
        const auto [it, added] =
            hearingIndex.emplace(key, static_cast<std::uint32_t>(data.hearings.size()));
        if (added) data.hearings.push_back(std::move(hearing));
        row.heard = it->second;
        row.length = static_cast<std::uint16_t>(std::min<std::int64_t>(b.length, kBeaconPrefix));
        const std::size_t at = data.beaconBytes.size();
        data.beaconBytes.resize(at + kBeaconPrefix, 0);
        std::memcpy(&data.beaconBytes[at], b.bytes.data(), std::min(b.bytes.size(), kBeaconPrefix));
        frame.length = row.length;
        std::memcpy(&frame.bytes[1], &data.beaconBytes[at], kBeaconPrefix);
        row.knownLayout = ReadBeacon(frame, e, characters);
        FillBeaconRow(row, e, frame.At(kBeaconTypePosition), frame.At(kBeaconModePosition));
        // The archive's time replaces the one that FillBeaconRow took from the beacon's own
        // fields.
        row.time = b.time;
        if (levels && row.knownLayout) row.level = BeaconLevel(*levels, e);
    });
    if (data.limits) {
        std::vector<ArchivedAlarm> alarms = ArchiveAlarms(store, *data.limits, AlarmQuery{});
        // Sorting comes before the split into two lists, where entry i of alarmStations belongs to
        // alarm i. Alarms with equal times keep the order they came in.
        std::stable_sort(alarms.begin(), alarms.end(),
                         [](const ArchivedAlarm& x, const ArchivedAlarm& y) {
                             return x.alarm.time < y.alarm.time;
                         });
        for (const ArchivedAlarm& a : alarms) {
            data.alarms.push_back(a.alarm);
            data.alarmStations.push_back(stationIndex(a.station));
        }
    }

    for (const ChannelSummary& c : store.Channels()) {
        ExplorerSeries& s = data.series.emplace_back();
        s.channel = c.channel;
        // Channel 7 without a name becomes "#7", as in TelemetryCollector::Channel; an entry
        // without a channel keeps its name as it is.
        s.name = c.channel && c.name.empty() ? "#" + std::to_string(*c.channel) : c.name;
        s.unit = c.unit;
        s.count = c.count;
        s.min = c.min;
        s.max = c.max;
        s.last = c.lastValue;
    }
    data.generation = 1;
}

namespace {
// A channel is asked for by its bare number, "7", not by the "#7" that may be shown as its name.
SeriesQuery QueryOf(const ExplorerSeries& series) {
    SeriesQuery query;
    query.name = series.channel ? std::to_string(*series.channel) : series.name;
    return query;
}
}  // namespace

void LoadSeries(ArchiveStore& store, ExplorerSeries& series) {
    if (series.loaded) return;
    // The series may hold an overview's points, which must go before the full set is read.
    series.times.clear();
    series.values.clear();
    store.Series(QueryOf(series), [&series](const SeriesPoint& p) {
        if (!p.value) return;
        series.times.push_back(p.time);
        series.values.push_back(*p.value);
    });
    series.loaded = true;
    series.overview = false;
}

// Keeps only the points that the hour buckets retain. The series stays not loaded, so a later
// LoadSeries can still replace the overview with every point.
void LoadOverview(ArchiveStore& store, ExplorerSeries& series) {
    if (series.loaded || series.overview) return;
    HourBuckets hours;
    store.NumbersSince(QueryOf(series), 0,
                       [&hours](const PointOrder& at, double value) { hours.Add(at, value); });
    series.times.clear();
    series.values.clear();
    for (const auto& [hour, b] : hours.Hours())
        b.ForEach([&series](const DrawingBucket::Point& p) {
            series.times.push_back(p.at.time);
            series.values.push_back(p.value);
        });
    series.overview = true;
}

// True when a column covers less than an hour, which is finer than the overview's buckets: a week
// of 604800 s on 800 columns is 756 s each. A column count below 1 is taken as 1, which avoids
// dividing by zero.
bool NeedsEveryPoint(double from, double to, int columns) {
    return (to - from) / std::max(columns, 1) < kHourSeconds;
}

ThinnedPoints ThinForDrawing(const ExplorerSeries& s, double from, double to, int columns) {
    const auto& t = s.times;
    // Written as a negated comparison so that a NaN bound also gives an empty result.
    if (t.empty() || columns < 1 || !(to > from)) return {};
    // One point either side of the range, so that lines leave the plot's edges.
    std::size_t i =
        static_cast<std::size_t>(std::lower_bound(t.begin(), t.end(), from,
                                                  [](std::uint32_t a, double b) { return a < b; }) -
                                 t.begin());
    std::size_t end = static_cast<std::size_t>(
        std::upper_bound(t.begin(), t.end(), to, [](double a, std::uint32_t b) { return a < b; }) -
        t.begin());
    // For times 10, 20, 30, 40 and the range 15 to 30, the searches give 1 and 3; widening makes
    // it 0 to 4, so 10 and 40 are drawn too.
    if (i > 0) --i;
    if (end < t.size()) ++end;
    DrawingColumns drawn(from, to, columns);
    // The index in the order tells points with equal times apart and keeps them in the order of
    // the series.
    for (; i < end; ++i) drawn.Add(PointOrder{t[i], static_cast<std::int64_t>(i), 0}, s.values[i]);
    return drawn.Points();
}

}  // namespace novarik
