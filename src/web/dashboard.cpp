// SPDX-License-Identifier: GPL-3.0-or-later
#include "web/dashboard.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "formatting/date_text.hpp"
#include "formatting/shown_text.hpp"
#include "protocol/status_bits.hpp"
#include "query/query_rows.hpp"

namespace novarik {

namespace {

// A text as the JSON Lines write it: an empty one is null.
std::string JsonText(std::string_view text) {
    if (text.empty()) return "null";
    std::string out;
    AppendJsonText(out, text);
    return out;
}

std::string JsonNumber(double v) {
    // JSON has no NaN or infinity. Series relies on this too: a gap's NaN value reaches the plot
    // as null.
    if (!std::isfinite(v)) return "null";
    std::string out;
    AppendNumber(out, v);
    return out;
}

// The rows as a JSON array of the objects the JSON Lines have, or as the export's CSV.
class JsonRows {
  public:
    explicit JsonRows(std::span<const ExportColumn> columns, bool csv = false)
        : writer_(csv ? ExportFormat::Csv : ExportFormat::Jsonl, columns), csv_(csv) {
        // The CSV header goes in before any row, so an answer without rows still names its
        // columns.
        if (csv_) writer_.AppendHeader(body_);
    }
    void Row(std::span<const ExportCell> cells) {
        if (csv_) return writer_.AppendRow(body_, cells);
        // An empty body marks the first row, which opens the array; later rows are set apart by a
        // comma.
        body_ += body_.empty() ? "[" : ",";
        writer_.AppendRow(body_, cells);
        // A JSON Lines row ends in a newline, which is taken off so that the next comma or the
        // closing bracket follows the object directly.
        if (!body_.empty() && body_.back() == '\n') body_.pop_back();
    }
    // Callable only on an rvalue, because it moves the body out: the rows are finished once it has
    // run.
    WebAnswer Answer() && {
        WebAnswer a;
        if (csv_) {
            // Not text/csv: the server's library would compress that itself, slowly.
            a.type = "application/csv; charset=utf-8";
            a.body = std::move(body_);
        } else {
            // The '[' is written with the first row, so an array without rows has to be spelled
            // out whole here.
            a.body = body_.empty() ? "[]" : std::move(body_) + "]";
        }
        return a;
    }

  private:
    TableWriter writer_;
    bool csv_;
    std::string body_;
};

// The parameters an endpoint takes; any other is refused.
std::optional<std::string> Unknown(const WebParams& params, std::set<std::string> known) {
    // Gives the first name that is not in the known set; nothing means that all the parameters are
    // acceptable.
    for (const auto& [name, value] : params)
        if (known.count(name) == 0) return name;
    return std::nullopt;
}

std::optional<std::string> One(const WebParams& params, const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The station asked about, as the command line takes it (case-insensitive): a call sign the
// archive holds, else why not.
std::optional<std::string> Station(const WebParams& params, ArchiveStore& store,
                                   std::optional<std::string>& station) {
    // The return value is the problem, not the call sign, which goes into `station`. Nothing
    // returned with `station` still unset means that no station was asked for.
    const auto text = One(params, "station");
    if (!text) return std::nullopt;
    if (const std::string problem = StationProblem(*text); !problem.empty())
        return "station " + problem;
    station = StationCall(*text);
    // The text is normalised by StationCall before this lookup, so the comparison itself can be
    // exact.
    const std::vector<std::string> known = store.Stations();
    if (std::find(known.begin(), known.end(), *station) == known.end())
        return "no station '" + *station + "' in the archive";
    return std::nullopt;
}

// from and to, each a time as the command line takes them; from not after to.
std::optional<std::string> Span(const WebParams& params, std::optional<std::uint32_t>& from,
                                std::optional<std::uint32_t>& to) {
    // The first letter tells the two names apart below: 't' asks ParseTime for the end of a day,
    // 'f' stores into `from`.
    for (const char* name : {"from", "to"}) {
        const auto text = One(params, name);
        if (!text) continue;
        std::uint32_t t = 0;
        // A date as the end of a span is the whole of that day.
        if (!ParseTime(*text, t, name[0] == 't'))
            return std::string(name) + " '" + *text +
                   "' is not a time (2026-03-14T10:00:04Z, 2026-03-14 or Unix seconds)";
        (name[0] == 'f' ? from : to) = t;
    }
    // Equal ends pass, so a span of a single second can be asked for. With one end missing there
    // is nothing to compare.
    if (from && to && *from > *to) return "from is after to";
    return std::nullopt;
}

}  // namespace

WebAnswer BadRequest(const std::string& why) {
    WebAnswer a;
    a.status = 400;
    // What a request held is shown escaped: the answer stays valid UTF-8 JSON.
    a.body = "{\"error\":" + JsonText(ShownText(why, false)) + "}";
    return a;
}

// Nothing is opened here. Take and ChangeMark call `open` when they need a store, so a failure to
// open shows up in the request that needed it.
Dashboard::Dashboard(std::function<std::unique_ptr<ArchiveStore>()> open, Limits limits)
    : open_(std::move(open)), limits_(std::move(limits)) {}

// Runs when a lent store is dropped without Give, for example when an exception leaves a request.
// Such a store is closed rather than put back among the idle ones.
void Dashboard::Lent::operator()(ArchiveStore* store) const {
    {
        // The store leaves lent_ before it is deleted. Interrupt walks lent_ under the same mutex,
        // so it cannot reach a store that is already gone.
        std::lock_guard lock(dashboard->mutex_);
        dashboard->lent_.erase(store);
    }
    delete store;
}

// Lends a store to one request, an idle one if there is any, else a newly opened one. It stays
// listed in lent_ until Give or the Lent deleter takes it off, which is how Interrupt finds it.
Dashboard::Store Dashboard::Take() {
    std::unique_ptr<ArchiveStore> store;
    {
        std::lock_guard lock(mutex_);
        if (interrupted_) throw ArchiveError("dashboard", "the server is stopping");
        if (!idle_.empty()) {
            store = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    // Opened without the lock, so a slow open holds up neither other requests nor Interrupt.
    if (!store) store = open_();
    std::lock_guard lock(mutex_);
    // A stop while it was being opened reaches it here.
    if (interrupted_) store->Interrupt();
    // Listed under the same lock that read interrupted_. A stop therefore either came before and
    // was passed on above, or comes later and finds the store in lent_.
    lent_.insert(store.get());
    // Ownership passes to the Store only after the insertion; had that thrown, the unique_ptr
    // would still have closed the store.
    return Store(store.release(), Lent{this});
}

// Takes a store back for reuse. It must run without mutex_ held, as it locks that itself.
void Dashboard::Give(Store store) {
    std::lock_guard lock(mutex_);
    lent_.erase(store.get());
    // release() empties the parameter, so its Lent deleter, which would lock mutex_ again, does
    // not run.
    std::unique_ptr<ArchiveStore> kept(store.release());
    // At most eight stores wait idle. One more, or one that comes back after a stop, is closed
    // when `kept` goes out of scope.
    if (idle_.size() < 8 && !interrupted_) idle_.push_back(std::move(kept));
}

void Dashboard::Interrupt() {
    std::lock_guard lock(mutex_);
    // Set before the lent stores are interrupted and under the same lock, so a store that is still
    // being opened learns of the stop in Take.
    interrupted_ = true;
    for (ArchiveStore* store : lent_) store->Interrupt();
}

// Routes a path to its endpoint once `only` has accepted the parameters. The endpoints read them
// with One, which looks at a single value, so a repeated name has to be refused before they run.
WebAnswer Dashboard::Answer(const std::string& path, const WebParams& params) {
    const std::set<std::string> none;
    auto only = [&params](std::set<std::string> known) -> std::optional<WebAnswer> {
        if (const auto name = Unknown(params, std::move(known)))
            return BadRequest("unknown parameter '" + *name + "'");
        // One answer to one question: a parameter given twice is refused, not half read.
        for (auto it = params.begin(); it != params.end(); it = params.upper_bound(it->first))
            if (params.count(it->first) > 1)
                return BadRequest("parameter '" + it->first + "' is given more than once");
        return std::nullopt;
    };
    if (path == "/api/latest") return only({}).value_or(Latest());
    if (path == "/api/passes") return only({}).value_or(Passes());
    if (path == "/api/channels") return only({}).value_or(Channels());
    if (path == "/api/series") {
        if (auto bad = only({"name", "from", "to", "points", "station", "format"})) return *bad;
        return Series(params);
    }
    if (path == "/api/alarms") {
        if (auto bad = only({"from", "to", "station", "level"})) return *bad;
        return Alarms(params);
    }
    WebAnswer a;
    a.status = 404;
    a.body = "{\"error\":\"no such page\"}";
    return a;
}

// Uses a store of its own, kept open between calls and outside the pool of Take and Give. Nothing
// here locks watched_, so calls must not overlap.
std::string Dashboard::ChangeMark() {
    if (!watched_) watched_ = open_();
    try {
        return watched_->ChangeMark();
    } catch (const ArchiveError&) {
        watched_.reset();  // opened afresh next time
        throw;
    }
}

// Builds the JSON by hand, as it nests three lists in one object. An archive without a beacon
// answers null with status 200, not an error.
WebAnswer Dashboard::Latest() {
    auto store = Take();
    const std::optional<LatestBeacon> b = store->Latest();
    // Given back before the text is built, so another request can use the store meanwhile.
    Give(std::move(store));
    if (!b) return WebAnswer{200, WebAnswer().type, "null", {}};
    // A comma-separated list, of which the first entry also goes out as "station": "A,B" gives
    // "A", and a lone "A" gives itself.
    const std::string stations = b->stations;
    std::string body = "{\"time\":" + JsonText(IsoTime(b->time)) +
                       ",\"station\":" + JsonText(stations.substr(0, stations.find(','))) +
                       ",\"stations\":" + JsonText(stations) +
                       ",\"red_values\":" + std::to_string(b->red) +
                       ",\"yellow_values\":" + std::to_string(b->yellow);
    // Each field with its unit and its level under the limits.
    body += ",\"fields\":[";
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
        const BeaconField& f = kBeaconFields[i];
        const LimitRule* rule = limits_.RuleOfField(i);
        // A field without a rule counts as Ok here, whereas a lamp without one gets a null level
        // further down.
        const Level level = rule ? rule->Judge(b->values[i]) : Level::Ok;
        body += std::string(i ? "," : "") + "{\"name\":" + JsonText(f.name) +
                ",\"value\":" + JsonNumber(b->values[i]) + ",\"unit\":" + JsonText(f.unit) +
                ",\"label\":" + JsonText(f.label) + ",\"level\":" + JsonText(LevelName(level)) +
                "}";
    }
    // The lamps as the window shows them: red where the bit's state is trouble.
    const auto word = [&b](int w) { return static_cast<std::uint16_t>(b->values[w == 1 ? 0 : 1]); };
    // A bit the window shows as words (CPU-A, PS2) is a word here too.
    body += "],\"words\":[";
    // Commas follow this flag and not an index, because both loops over kStatusBits skip entries:
    // this one takes the bits that have a setText, the next one the rest.
    bool first = true;
    for (const StatusBit& s : kStatusBits) {
        if (s.setText.empty()) continue;
        // Shifts the wanted bit down to the lowest place and masks it: for word 0x0008 and bit 3
        // that gives 1, for bit 2 it gives 0.
        const bool set = (word(s.word) >> s.bit) & 1u;
        body += std::string(first ? "" : ",") + "{\"name\":" + JsonText(s.name) +
                ",\"text\":" + JsonText(set ? s.setText : s.clearText) + "}";
        first = false;
    }
    body += "],\"lamps\":[";
    first = true;
    for (const StatusBit& s : kStatusBits) {
        if (!s.setText.empty()) continue;
        const bool set = (word(s.word) >> s.bit) & 1u;
        const bool trouble =
            (s.trouble == Trouble::WhenSet && set) || (s.trouble == Trouble::WhenClear && !set);
        // Its level under the limits, where a rule names the bit (null where none does).
        const LimitRule* rule = limits_.RuleOfBit(s.word, s.bit);
        // The rule judges the bit as the number 1 or 0. Colour and level are worked out
        // separately, the one from the bit table and the other from the limits, so they may
        // differ.
        const std::string level = rule ? JsonText(LevelName(rule->Judge(set ? 1 : 0))) : "null";
        body += std::string(first ? "" : ",") + "{\"name\":" + JsonText(s.name) +
                ",\"word\":" + std::to_string(s.word) + ",\"bit\":" + std::to_string(s.bit) +
                ",\"set\":" + (set ? "true" : "false") +
                ",\"colour\":" + (trouble ? "\"red\"" : "\"green\"") + ",\"level\":" + level +
                "}";
        first = false;
    }
    body += "]}";
    return WebAnswer{200, WebAnswer().type, body, {}};
}

WebAnswer Dashboard::Passes() {
    auto store = Take();
    // Not const, as the list is sorted in place. Sorting comes before the cut at kMostRows, so the
    // oldest passes are the ones left out, and the stable sort keeps passes with equal starts in
    // the archive's order.
    std::vector<PassSummary> passes = store->Passes();
    Give(std::move(store));
    // Newest first.
    std::stable_sort(passes.begin(), passes.end(),
                     [](const PassSummary& a, const PassSummary& b) { return a.start > b.start; });
    JsonRows rows(kPassQueryColumns);
    QueryTexts texts;
    for (std::size_t i = 0; i < passes.size() && i < kMostRows; ++i)
        rows.Row(PassRow(passes[i], texts));
    WebAnswer answer = std::move(rows).Answer();
    // The note travels beside the body, so the array holds nothing but passes.
    if (passes.size() > kMostRows)
        answer.capped = "the newest " + std::to_string(kMostRows) + " of " +
                        std::to_string(passes.size()) + " passes";
    return answer;
}

WebAnswer Dashboard::Channels() {
    auto store = Take();
    const std::vector<ChannelSummary> channels = store->Channels();
    Give(std::move(store));
    JsonRows rows(kChannelQueryColumns);
    QueryTexts texts;
    for (const ChannelSummary& c : channels) rows.Row(ChannelRow(c, texts));
    return std::move(rows).Answer();
}

// Checks what it can without the archive first, then takes a store, thins the series and writes it
// as columns or as rows. Each early return after Take gives the store back, since one that is
// merely dropped would be closed.
WebAnswer Dashboard::Series(const WebParams& params) {
    const auto nameText = One(params, "name");
    if (!nameText) return BadRequest("name is missing (a channel or beacon field)");
    std::optional<std::uint32_t> from, to;
    if (const auto bad = Span(params, from, to)) return BadRequest(*bad);
    int points = 2000;
    if (const auto text = One(params, "points")) {
        // from_chars stops at the first character that is not part of a number: "100x" reads as
        // 100 without an error, and the comparison with the text's end is what refuses it.
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), points);
        if (ec != std::errc() || end != text->data() + text->size() || points < 4 ||
            points > kMostSeriesPoints)
            return BadRequest("points '" + *text + "' is not a number from 4 to " +
                              std::to_string(kMostSeriesPoints));
    }
    const auto format = One(params, "format").value_or("json");
    if (format != "json" && format != "csv" && format != "columns")
        return BadRequest("format '" + format + "' is not json, csv or columns");
    auto store = Take();
    const auto name = ResolveSeriesName(*nameText);
    // A known name is accepted even if the archive holds no values for it. Any other must be a
    // channel in the archive, and this relies on ResolveSeriesName having set `channel` then.
    if (!name || (!name->known && !store->HasChannel(*name->channel))) {
        Give(std::move(store));
        return BadRequest("no such channel, beacon field or status bit: '" + *nameText + "'");
    }
    // Thinned to the points a screen can show: first, smallest, largest and last of each span,
    // a gap between passes as a point without a value.
    const int columns = std::max(1, points / 4);
    std::optional<std::string> station;
    if (const auto bad = Station(params, *store, station)) {
        Give(std::move(store));
        return BadRequest(*bad);
    }
    std::optional<ThinnedPoints> hourly;
    // The hours are gathered over the whole archive and all stations, so they can answer only a
    // question without a span or a station. When FromHours declines, the store thins the series
    // itself.
    if (!from && !to && !station) hourly = FromHours(*store, name->name, columns);
    const ThinnedPoints thin =
        hourly ? std::move(*hourly)
               : store->SeriesForDrawing(SeriesQuery{*nameText, from, to, station}, columns);
    if (format == "columns") {
        Give(std::move(store));
        // What a plot takes as it is: a sixth of the rows' size, and no time text to read.
        std::string body = "{\"name\":";
        AppendJsonText(body, name->name);
        body += ",\"unit\":";
        AppendJsonText(body, name->unit);
        // The limits of the rule that judges it, as written (null where it has none).
        body += ",\"limits\":";
        // Looks for a rule by beacon field first, then by channel; a name that has neither gets
        // null limits.
        const LimitRule* rule = name->beaconField ? limits_.RuleOfField(*name->beaconField)
                                : name->channel   ? limits_.RuleOfChannel(*name->channel)
                                                  : nullptr;
        if (rule == nullptr) {
            body += "null";
        } else {
            auto limit = [](const std::optional<double>& v) {
                return v ? JsonNumber(*v) : std::string("null");
            };
            body += "{\"yellow_low\":" + limit(rule->yellowLow) +
                    ",\"yellow_high\":" + limit(rule->yellowHigh) +
                    ",\"red_low\":" + limit(rule->redLow) +
                    ",\"red_high\":" + limit(rule->redHigh) + "}";
        }
        // Times and values are parallel lists of equal length. A gap keeps its time and has null
        // at the same place among the values.
        body += ",\"times\":[";
        for (std::size_t i = 0; i < thin.times.size(); ++i)
            body.append(i ? "," : "")
                .append(std::to_string(static_cast<std::uint32_t>(thin.times[i])));
        body += "],\"values\":[";
        for (std::size_t i = 0; i < thin.values.size(); ++i)
            body.append(i ? "," : "").append(JsonNumber(thin.values[i]));
        return WebAnswer{200, WebAnswer().type, body + "]}", {}};
    }
    // Rows as the command line gives them, raw and text too: the span's rows read once, each
    // point kept matched to a row of its time and value.
    struct Kept {
        std::optional<std::int64_t> raw;
        std::string text;
    };
    // For each time and value: how many thinned points want a row, and the rows found so far. If
    // two points share a key, the first two matching rows are kept and a third is ignored.
    std::map<std::pair<std::uint32_t, double>, std::pair<std::size_t, std::deque<Kept>>> kept;
    // Gaps are left out: NaN compares as neither less nor greater, which would break the map's
    // ordering.
    for (std::size_t i = 0; i < thin.times.size(); ++i)
        if (!std::isnan(thin.values[i]))
            ++kept[{static_cast<std::uint32_t>(thin.times[i]), thin.values[i]}].first;
    // The rows are looked at as they stream past and only wanted ones are copied, so memory
    // follows the number of thinned points and not the length of the span.
    store->Series(SeriesQuery{*nameText, from, to, station}, [&kept](const SeriesPoint& p) {
        if (!p.value) return;
        const auto found = kept.find({p.time, *p.value});
        if (found != kept.end() && found->second.second.size() < found->second.first)
            found->second.second.push_back(Kept{p.raw, std::string(p.text)});
    });
    Give(std::move(store));
    JsonRows rows(kSeriesQueryColumns, format == "csv");
    QueryTexts texts;
    for (std::size_t i = 0; i < thin.times.size(); ++i) {
        const auto time = static_cast<std::uint32_t>(thin.times[i]);
        // Begins without value, raw or text. A gap is written just so in JSON, and a point for
        // which no row was found keeps its value but no raw or text.
        SeriesPoint point{time, std::nullopt, std::nullopt, {}};
        if (!std::isnan(thin.values[i])) {
            point.value = thin.values[i];
            auto& rowsOf = kept[{time, thin.values[i]}].second;
            if (!rowsOf.empty()) {
                point.raw = rowsOf.front().raw;
                // Moved into `texts` first: pop_front destroys the queue's entry, while the
                // point's text is still needed for SeriesRow.
                texts.b = std::move(rowsOf.front().text);
                point.text = texts.b;
                // Each row is used once, so points with the same time and value get their rows in
                // the order the store gave them.
                rowsOf.pop_front();
            }
        } else if (format == "csv") {
            continue;  // a gap is for drawing; a file holds the points only
        }
        rows.Row(SeriesRow(*name, point, texts));
    }
    return std::move(rows).Answer();
}

// Fills the hours of these series ahead of time, so that a later request for a whole series reads
// only the numbers added since. A name whose archive read fails is passed over and the next one
// tried.
void Dashboard::Prepare(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        try {
            auto store = Take();
            // Called for its effect on hours_; the points for the single column are thrown away.
            FromHours(*store, name, 1);
            Give(std::move(store));
        } catch (const ArchiveError&) {
        }
    }
}

// Draws a whole series from its hourly buckets. Nothing returned means that the columns are too
// narrow for hours and the caller must read the store; an empty ThinnedPoints means that the
// series has no numbers.
std::optional<ThinnedPoints> Dashboard::FromHours(ArchiveStore& store, const std::string& name,
                                                  int columns) {
    Hours* h = nullptr;
    {
        // Guards only the lookup in hours_. The Hours sits behind a pointer, so `h` stays valid
        // while other names are added, and filling one series does not hold up the others.
        std::lock_guard lock(hoursMutex_);
        auto& slot = hours_[name];
        if (!slot) slot = std::make_unique<Hours>();
        h = slot.get();
    }
    // Held until the drawing is done, since another request for the same name would add to these
    // buckets while they are being read.
    std::lock_guard lock(h->mutex);
    // `after` marks how far the archive has been read for this name. Each call goes on from there,
    // so the first is the costly one.
    h->after =
        store.NumbersSince(SeriesQuery{name, {}, {}, {}}, h->after,
                           [h](const PointOrder& at, double value) { h->hours.Add(at, value); });
    const auto& hours = h->hours.Hours();
    if (hours.empty()) return ThinnedPoints{};
    const double from = hours.begin()->second.first.at.time;
    // At least one second past `from`, so a series with a single moment does not give a span of
    // zero width.
    const double to = std::max<double>(hours.rbegin()->second.last.at.time, from + 1);
    // Hours stand for their numbers only where columns are an hour wide or more.
    if ((to - from) / columns < kHourSeconds) return std::nullopt;
    // From here on the grid's own bounds and column count apply, not the ones asked for. As an
    // example of the test above, 500 columns over 1000 hours are two hours wide and pass, while
    // over 100 hours they are a fifth of an hour and do not.
    const ColumnGrid grid = WholeHours(from, to, columns);
    DrawingColumns drawn(grid.from, grid.to, grid.columns);
    // Replays just the points each bucket kept, so the cost follows the number of hours and not
    // the number of readings.
    for (const auto& [hour, bucket] : hours)
        bucket.ForEach([&drawn](const DrawingBucket::Point& p) { drawn.Add(p.at, p.value); });
    return drawn.Points();
}

// The passes /api/alarms answers for when no span is given.
constexpr std::size_t kLatestPasses = 10;

WebAnswer Dashboard::Alarms(const WebParams& params) {
    // `least` is changed only for "red"; "yellow" and a missing level both leave the query's
    // default.
    AlarmQuery query;
    if (const auto bad = Span(params, query.from, query.to)) return BadRequest(*bad);
    if (const auto level = One(params, "level")) {
        if (*level == "red")
            query.least = Level::Red;
        else if (*level != "yellow")
            return BadRequest("level '" + *level + "' is neither red nor yellow");
    }
    auto store = Take();
    // Writes the station straight into the query, so the choice of passes below and the alarm
    // search use the same one.
    if (const auto bad = Station(params, *store, query.station)) {
        Give(std::move(store));
        return BadRequest(*bad);
    }
    // Without a span, the latest passes: a question whose cost does not grow with the archive.
    if (!query.from && !query.to) {
        std::vector<std::uint32_t> starts;
        for (const PassSummary& p : store->Passes())
            if (!query.station || p.station == *query.station) starts.push_back(p.start);
        // With ten passes or fewer `from` stays unset and the whole archive is searched.
        if (starts.size() > kLatestPasses) {
            // In descending order the tenth newest start lands at index 9 without a full sort. Of
            // 12 passes the two oldest thus fall before `from`. The end stays open.
            std::nth_element(starts.begin(), starts.begin() + (kLatestPasses - 1), starts.end(),
                             std::greater<>());
            query.from = starts[kLatestPasses - 1];
        }
    }
    JsonRows rows(kAlarmQueryColumns);
    QueryTexts texts;
    std::size_t held = 0;
    bool more = false;
    // The callback answers whether to go on; false ends the search.
    EachArchiveAlarm(*store, limits_, query, [&](const ArchivedAlarm& a) {
        // Tested before the row is added, so `more` is set only when an alarm beyond the limit
        // really turns up: exactly kMostRows alarms give a full answer without the note.
        if (held == kMostRows) {
            more = true;
            return false;
        }
        ++held;
        rows.Row(AlarmRow(a, texts));
        return true;
    });
    Give(std::move(store));
    WebAnswer answer = std::move(rows).Answer();
    if (more)
        answer.capped = "the first " + std::to_string(kMostRows) +
                        " alarms of the span; a shorter span gives the rest";
    return answer;
}

}  // namespace novarik
