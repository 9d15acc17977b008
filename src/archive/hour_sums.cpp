// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/hour_sums.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include "protocol/channel_table.hpp"

namespace novarik {

namespace {

// The four points' columns, in the table's order.
constexpr std::array<std::string_view, 4> kPoints = {"first", "low", "high", "last"};
// Joined with each name in kPoints these give columns such as first_time and low_value. Bind
// pushes its four values in this same order, so a change here needs one there and in
// HoursSchemaSql.
constexpr std::array<std::string_view, 4> kPointColumns = {"time", "frame", "seq", "value"};
// Four key columns, the count, four points of four columns each, then red and yellow: 23 to a row,
// and 256 * 23 = 5888 parameters in the largest statement. MergeInto must push exactly this many
// values for each row.
constexpr int kColumns = 4 + 1 + 16 + 2;
// Rows to a statement: well within SQLite's and libpq's limits on parameters.
constexpr std::size_t kRowsAtOnce = 256;
// Sums held before they are merged into the table, whatever the archive's size.
constexpr std::size_t kMostSums = 200'000;
// Frames read at a time when the hours are made from the stored rows.
constexpr std::int64_t kFramesAtOnce = 5'000;

// Builds an insert that merges where the key is already in the table. The rows of one statement
// need distinct keys, since PostgreSQL refuses to update one row twice in a statement; the keys of
// HourSums' map see to that.
std::string UpsertSql(SqlDialect dialect, std::size_t rows) {
    std::string sql = "INSERT INTO hours (station_id, field, channel, hour, count";
    for (std::string_view p : kPoints)
        for (std::string_view c : kPointColumns) sql.append(", ").append(p).append("_").append(c);
    sql += ", red, yellow) VALUES ";
    int n = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        sql += r ? ", (" : "(";
        // SQLite's numbered parameters cost a search each as a statement is prepared: plain
        // ones, in order, cost nothing.
        for (int c = 0; c < kColumns; ++c) {
            sql += c ? ", " : "";
            // PostgreSQL's numbers run on through the whole statement: the second row begins at
            // $24.
            sql += dialect == SqlDialect::Sqlite ? "?" : "$" + std::to_string(++n);
        }
        sql += ")";
    }
    // Counts are added up, so merging the same frame twice would count it twice, although its
    // points would stay as they are.
    sql +=
        " ON CONFLICT (station_id, field, channel, hour) DO UPDATE SET count = hours.count + "
        "excluded.count, red = hours.red + excluded.red, yellow = hours.yellow + excluded.yellow";
    // Which of the two points stands: by order for the first and last, by value and then order
    // for the smallest and largest (of equal values the earlier).
    auto order = [](std::string_view of, std::string_view p) {
        // Gives a row value such as (hours.low_time, hours.low_frame, hours.low_seq), which SQL
        // compares from left to right, just as PointOrder compares its members.
        const std::string c = std::string(of) + "." + std::string(p) + "_";
        return "(" + c + "time, " + c + "frame, " + c + "seq)";
    };
    for (std::string_view p : kPoints) {
        const std::string mine = order("excluded", p), theirs = order("hours", p);
        const std::string v = std::string(p) + "_value";
        std::string when;
        if (p == "first") when = mine + " < " + theirs;
        if (p == "last") when = mine + " > " + theirs;
        // A stored NULL gives way to whatever comes. When only the new value is NULL, the
        // comparisons yield NULL, the CASE falls to its ELSE and the stored point stays.
        if (p == "low" || p == "high")
            when = "hours." + v + " IS NULL OR excluded." + v + (p == "low" ? " < " : " > ") +
                   "hours." + v + " OR (excluded." + v + " = hours." + v + " AND " + mine + " < " +
                   theirs + ")";
        // The four columns of a point share one condition, and each right-hand side sees the row
        // as it was before the update, so a point is replaced whole and never mixed from two.
        for (std::string_view c : kPointColumns) {
            const std::string column = std::string(p) + "_" + std::string(c);
            sql += ", " + column + " = CASE WHEN " + when + " THEN excluded." + column +
                   " ELSE hours." + column + " END";
        }
    }
    return sql;
}

// Pushes four parameters whether or not there is a point, to keep the later columns in step. A
// text's point has its time, frame and seq but a NULL value.
void Bind(std::vector<SqlValue>& params, const std::optional<HourPoint>& p) {
    if (!p) {
        params.insert(params.end(), 4, nullptr);
        return;
    }
    params.emplace_back(std::int64_t{p->at.time});
    params.emplace_back(p->at.frame);
    params.emplace_back(p->at.seq);
    if (p->value)
        params.emplace_back(*p->value);
    else
        params.emplace_back(nullptr);
}

}  // namespace

// Keeps the same rules in memory as UpsertSql does in the table, so it makes no difference how the
// points are split between merges. The two must be changed together.
void HourSum::Add(const HourPoint& p, Level level) {
    // A count of 0 marks first and last as not yet set, so both tests have to come before the
    // count goes up.
    if (count == 0 || p.at < first.at) first = p;
    if (count == 0 || last.at < p.at) last = p;
    ++count;
    red += level == Level::Red;
    yellow += level == Level::Yellow;
    // A text counts and can be first or last, but has no place among the smallest and largest.
    if (!p.value) return;
    if (!low || *p.value < *low->value || (*p.value == *low->value && p.at < low->at)) low = p;
    if (!high || *p.value > *high->value || (*p.value == *high->value && p.at < high->at)) high = p;
}

void HourSums::Add(std::int64_t station, HourSeries series, const HourPoint& p, Level level) {
    // The hour is kept as the second it starts at, not as a running number: time 7250 gives 7200.
    const std::int64_t hour = p.at.time / kHourSeconds * kHourSeconds;
    sums_[Key{station, series.field, series.channel, hour}].Add(p, level);
}

void HourSums::JudgeBy(const Limits& limits) {
    // A field without a rule leaves a null pointer, and AddBeacon then takes its level as Ok. The
    // same holds for all fields until JudgeBy has been called.
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i) fieldRules_[i] = limits.RuleOfField(i);
}

void HourSums::AddFrame(const FrameRow& frame, std::int64_t id, std::int64_t station) {
    // Samples of one frame can share a time; numbering them in their order decides which of them
    // is first or last.
    std::int64_t seq = 0;
    for (const SampleRow& x : frame.samples) {
        HourPoint p{PointOrder{x.time, id, seq++}, std::nullopt};
        if (x.number) p.value = x.value;
        Add(station, HourSeries::Channel(x.channel), p, x.level);
    }
    if (frame.beacon)
        AddBeacon(station, PointOrder{frame.beacon->time, id, 0}, frame.beacon->layout,
                  frame.beacon->values);
}

void HourSums::AddBeacon(std::int64_t station, const PointOrder& at, std::int64_t layout,
                         const std::array<double, kBeaconValueCount>& values) {
    // A beacon of an unknown layout is still summed up, but its values are not held against the
    // limits and count as neither red nor yellow.
    const bool judged = FindBeaconLayout(layout) != nullptr;
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
        const LimitRule* rule = judged ? fieldRules_[i] : nullptr;
        Add(station, HourSeries::BeaconField(i), HourPoint{at, values[i]},
            rule != nullptr ? rule->Judge(values[i]) : Level::Ok);
    }
}

void HourSums::MergeInto(SqlConnection& db) {
    // In the table's order: each row lands beside the one before.
    std::vector<const std::pair<const Key, HourSum>*> sorted;
    // The pointers lead into sums_, so the map must not change until the last row has been bound.
    sorted.reserve(sums_.size());
    for (const auto& entry : sums_) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // Rows to a statement in powers of two: a handful of statements, each prepared once
    // however many logs are stored.
    std::array<std::string, std::countr_zero(kRowsAtOnce) + 1> statements;
    std::vector<SqlValue> params;
    // The inner loop moves i on. With 300 sums the statements take 256, 32, 8 and 4 rows, kept at
    // places 8, 5, 3 and 2 of the array.
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t rows = kRowsAtOnce;
        while (rows > sorted.size() - i) rows /= 2;
        std::string& sql = statements[static_cast<std::size_t>(std::countr_zero(rows))];
        if (sql.empty()) sql = UpsertSql(db.Dialect(), rows);
        params.clear();
        for (const std::size_t end = i + rows; i < end; ++i) {
            const Key& key = sorted[i]->first;
            const HourSum& sum = sorted[i]->second;
            // From here the values follow the column list of UpsertSql one by one: key, count, the
            // points in the order of kPoints, red, yellow.
            params.emplace_back(key.station);
            params.emplace_back(std::int64_t{key.field});
            params.emplace_back(std::int64_t{key.channel});
            params.emplace_back(key.hour);
            params.emplace_back(sum.count);
            Bind(params, sum.first);
            Bind(params, sum.low);
            Bind(params, sum.high);
            Bind(params, sum.last);
            params.emplace_back(sum.red);
            params.emplace_back(sum.yellow);
        }
        db.Run(sql, params);
    }
    // Sums left here would be added to the table's counts once more by the next merge.
    sums_.clear();
}

namespace {

// The stored values of frames after..upTo (ids), added to `sums`.
void AddStoredFrames(SqlConnection& db, std::int64_t after, std::int64_t upTo, HourSums& sums) {
    // Merging halfway through an hour does no harm, as the rest of it is added to the same row
    // later. The writes go to hours, while the open queries read other tables.
    auto keepFlat = [&] {
        if (sums.Size() >= kMostSums) sums.MergeInto(db);
    };
    // The lower end is left out and the upper one taken in, so spans that follow each other share
    // no frame.
    const std::vector<SqlValue> span{after, upTo};
    const std::string frames = " WHERE x.frame_id > $1 AND x.frame_id <= $2";
    // Each frame once for the archive, then again for every station that received it.
    const std::string receptions = " JOIN receptions r ON r.frame_id = x.frame_id";
    for (const bool byStation : {false, true}) {
        const std::string station = byStation ? "r.station_id" : "0";
        for (auto rows = db.Query("SELECT " + station +
                                      ", x.frame_id, x.seq, x.time, x.channel, x.value, x.level "
                                      "FROM samples x" +
                                      (byStation ? receptions : "") + frames,
                                  span);
             rows->Next();) {
            HourPoint p{
                PointOrder{static_cast<std::uint32_t>(rows->Int(3)), rows->Int(1), rows->Int(2)},
                std::nullopt};
            // A NULL in the table is a text, and stays a point without a value.
            if (!rows->IsNull(5)) p.value = rows->Real(5);
            sums.Add(rows->Int(0), HourSeries::Channel(static_cast<std::int32_t>(rows->Int(4))), p,
                     static_cast<Level>(rows->Int(6)));
            keepFlat();
        }
        // The names in kBeaconFields serve as the column names of beacons. Four columns come
        // before them, hence the 4 added to the index below.
        std::string sql = "SELECT " + station + ", x.frame_id, x.time, x.layout";
        for (const BeaconField& f : kBeaconFields) sql.append(", x.").append(f.name);
        for (auto rows =
                 db.Query(sql + " FROM beacons x" + (byStation ? receptions : "") + frames, span);
             rows->Next();) {
            const PointOrder at{static_cast<std::uint32_t>(rows->Int(2)), rows->Int(1), 0};
            std::array<double, kBeaconValueCount> values{};
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = rows->Real(4 + static_cast<int>(i));
            // Unlike a sample, a beacon is judged here afresh, from its stored layout and values,
            // which is why FillHours calls JudgeBy first.
            sums.AddBeacon(rows->Int(0), at, rows->Int(3), values);
            keepFlat();
        }
    }
}

}  // namespace

void FillHours(SqlConnection& db, const Limits& limits) {
    // Merging adds to the counts it finds, so the old rows have to go before the first merge.
    db.Execute("DELETE FROM hours");
    HourSums sums;
    sums.JudgeBy(limits);
    std::int64_t frames = 0;
    // With no frames max(id) is a single NULL: frames stays 0, the loop does not run and the table
    // is left empty. A highest id of 12000 gives the spans 1 to 5000, 5001 to 10000 and 10001 to
    // 12000.
    if (auto last = db.Query("SELECT max(id) FROM frames"); last->Next() && !last->IsNull(0))
        frames = last->Int(0);
    // A share of the frames at a time: a server hands over a query's rows in a transaction all
    // at once.
    for (std::int64_t from = 0; from < frames; from += kFramesAtOnce)
        AddStoredFrames(db, from, std::min(frames, from + kFramesAtOnce), sums);
    // Whatever has gathered since the last merge is still only in memory.
    sums.MergeInto(db);
}

std::string BeaconRangeFromHoursSql() {
    // Each beacon adds one to the count of every field, so field 1 alone gives the number of
    // beacons; a sum over all fields would multiply it.
    std::string sql =
        "SELECT coalesce(sum(CASE WHEN field = 1 THEN count END), 0), min(first_time), "
        "max(last_time)";
    // Two columns for each field after the first three: field i has its smallest at 3 + 2i and its
    // largest at 4 + 2i, counting from 0.
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
        const std::string when =
            "CASE WHEN field = " + std::to_string(HourSeries::BeaconField(i).field);
        sql += ", min(" + when + " THEN low_value END), max(" + when + " THEN high_value END)";
    }
    return sql + " FROM hours WHERE station_id = 0 AND field > 0";
}

std::string LastBeaconFromHoursSql() {
    std::string sql = "SELECT ";
    // AddBeacon gives all fields of a beacon the same place in time, so these separate lookups
    // answer with values of one beacon. Naming the channel too lets the primary key lead straight
    // to the latest hour.
    for (std::size_t i = 0; i < kBeaconFields.size(); ++i)
        sql += (i ? ", " : "") +
               std::string("(SELECT last_value FROM hours WHERE station_id = 0 AND field = ") +
               std::to_string(HourSeries::BeaconField(i).field) +
               " AND channel = 0 ORDER BY hour DESC LIMIT 1)";
    return sql;
}

std::string HoursSchemaSql(SqlDialect dialect) {
    const bool lite = dialect == SqlDialect::Sqlite;
    // PostgreSQL's INTEGER has 32 bits with a sign, too few for an unsigned 32-bit time or a
    // 64-bit frame id; SQLite's holds 64 bits.
    const std::string integer = lite ? "INTEGER" : "BIGINT",
                      real = lite ? "REAL" : "DOUBLE PRECISION";
    std::string sql =
        "CREATE TABLE channel_names (channel INTEGER PRIMARY KEY, name TEXT NOT NULL, unit TEXT "
        "NOT NULL);\nCREATE TABLE hours (station_id " +
        integer + " NOT NULL, field SMALLINT NOT NULL, channel INTEGER NOT NULL, hour " + integer +
        " NOT NULL, count " + integer + " NOT NULL";
    for (std::string_view p : kPoints) {
        // A text channel has no smallest or largest.
        const std::string null = p == "low" || p == "high" ? "" : " NOT NULL";
        sql.append(", ").append(p).append("_time ").append(integer).append(null);
        sql.append(", ").append(p).append("_frame ").append(integer).append(null);
        sql.append(", ").append(p).append("_seq INTEGER").append(null);
        // The value may be NULL for every point, since a text can be the first or last of its
        // hour.
        sql.append(", ").append(p).append("_value ").append(real);
    }
    // This key is the conflict target UpsertSql names, and its column order is the one MergeInto
    // sorts by.
    sql += ", red " + integer + " NOT NULL, yellow " + integer +
           " NOT NULL, PRIMARY KEY (station_id, field, channel, hour))";
    return sql + (lite ? " WITHOUT ROWID;\n" : ";\n");
}

std::string ChannelNamesSql() {
    std::string sql = "INSERT INTO channel_names (channel, name, unit) VALUES ";
    // Makes an SQL literal, doubling each quote inside: it's becomes 'it''s'.
    auto text = [](std::string_view t) {
        std::string out = "'";
        for (char c : t) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    };
    bool first = true;
    // The channel is the primary key of channel_names, so a number listed twice in kChannelTable
    // would make the whole insert fail.
    for (const ChannelRow& row : kChannelTable) {
        sql += (first ? "(" : ", (") + std::to_string(row.channel) + ", " + text(row.name) + ", " +
               text(UnitOf(row)) + ")";
        first = false;
    }
    return sql;
}

std::string TelemetryViewSql() {
    // A channel the table does not name goes by its number, as the query commands take it.
    std::string sql =
        "CREATE VIEW telemetry AS SELECT x.time AS time, s.call AS station, coalesce(n.name, "
        "CAST(x.channel AS TEXT)) AS name, x.value AS value, coalesce(n.unit, '') AS unit, "
        "x.level AS level FROM samples x JOIN receptions r ON r.frame_id = x.frame_id JOIN "
        "stations s ON s.id = r.station_id LEFT JOIN channel_names n ON n.channel = x.channel "
        "WHERE x.value IS NOT NULL";
    // Each field adds a SELECT whose columns must match the first one's in number and order, as
    // the view takes its names from that. Beacons have no stored level, hence the NULL. A frame
    // heard by two stations gives a row for each.
    for (const BeaconField& f : kBeaconFields)
        sql += " UNION ALL SELECT b.time, s.call, '" + std::string(f.name) + "', b." +
               std::string(f.name) + ", '" + std::string(f.unit) +
               "', NULL FROM beacons b JOIN receptions r ON r.frame_id = b.frame_id JOIN stations "
               "s ON s.id = r.station_id";
    return sql;
}

}  // namespace novarik
