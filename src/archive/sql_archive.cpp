// SPDX-License-Identifier: GPL-3.0-or-later
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "archive/hour_sums.hpp"
#include "archive/sql_connection.hpp"
#include "protocol/records.hpp"

namespace novarik {

namespace {

// Keeps received frames, their readings and judged levels, passes and upload queues in a SQLite or
// PostgreSQL database behind one ArchiveStore. Opening it checks the schema version, creating or
// upgrading the tables when it may write. An import then runs from BeginLog through StoreFrames to
// CommitLog, with CommitPart and ResumeLog splitting a long log into several transactions that
// share the log's keys, counts and time range. Hour sums gather in memory and reach the table
// before each commit. Reading methods pick their SQL by dialect and by the version found, so an
// older archive opened for reading is still answered.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first versions that keep levels, outboxes, and the times live stations heard frames.
constexpr int kLevelsVersion = 3;
// An archive opened for reading keeps its older version_, and tables or columns of later versions
// are absent from it. Methods that may meet such an archive compare version_ with these before
// naming them in SQL.
constexpr int kOutboxVersion = 4;
constexpr int kHeardAtVersion = 5;
constexpr int kHoursVersion = 6;
// Hour sums held by an import before they go to the table.
constexpr std::size_t kHourSumsHeld = 25'000;

// A condition that holds for `column` below lo or above hi; a bound left out (infinite) is
// never crossed. The bounds become parameters after those already in `params`.
std::string Beyond(std::string_view column, double lo, double hi, std::vector<SqlValue>& params) {
    // With one parameter already there, lo 10 and hi 20 on "value" give "(value < $2 OR value >
    // $3)" and append 10 and 20. With hi infinite the result is "(value < $2)". The brackets let a
    // caller put NOT or AND around the result.
    std::string sql;
    for (const auto& [bound, op] : {std::pair{lo, " < "}, std::pair{hi, " > "}}) {
        if (std::isinf(bound)) continue;
        params.emplace_back(bound);
        sql += (sql.empty() ? "" : " OR ") + std::string(column) + op + "$" +
               std::to_string(params.size());
    }
    // With both bounds infinite the condition must still be valid SQL, and one that no row meets,
    // because callers join it to others unchecked.
    return sql.empty() ? "1 = 0" : "(" + sql + ")";
}

// Beacons of the layouts that have fields: only those are judged.
std::string KnownLayouts() {
    // The loop tells the first layout by its address and leaves out the comma there, so layout
    // bytes 1 and 2 would give "layout IN (1, 2)".
    std::string sql = "layout IN (";
    for (const BeaconLayout& l : kBeaconLayouts)
        sql += (&l == &kBeaconLayouts[0] ? "" : ", ") + std::to_string(l.layoutByte);
    return sql + ")";
}

// A statement that changes rows all over a table. SQLite keeps what such a statement changes
// of pages the transaction changed before, so that the statement alone can fail; past the
// spill size it writes that to a file in pieces its file layer refuses ("database or disk is
// full"). These go without: a failed statement ends its whole transaction here anyway.
std::string ChangeMany(SqlDialect dialect, std::string_view verb) {
    // "UPDATE" becomes "UPDATE OR ROLLBACK " for SQLite and "UPDATE " for PostgreSQL, so the
    // caller goes on directly with the table name, or with INTO after "INSERT". On a constraint
    // failure SQLite then ends the whole transaction, not just the statement, so use it only where
    // the caller gives up the transaction on failure.
    return std::string(verb) + (dialect == SqlDialect::Sqlite ? " OR ROLLBACK " : " ");
}

// The step lists end one version short of the hours: four steps lead from version 1 to 5, and
// MigrateFrom itself does the step from 5 to 6. Hence the 2, one for starting at version 1 and one
// for that last step.
static_assert(kSqliteMigrations.size() + 2 == kHoursVersion,
              "a step for every version before the hours");
static_assert(kPostgresMigrations.size() + 2 == kHoursVersion,
              "a step for every version before the hours");
// MigrateFrom writes kArchiveSchemaVersion once the hours are filled. A later version therefore
// needs its own step there before this check may change.
static_assert(kHoursVersion == kArchiveSchemaVersion, "the hours are the last step");

// Each row of a server's spans: its first, smallest, largest and last number as time and
// value. Which frame a number came in is not read there (the table would be): the numbers of
// one second are ordered by value.
void ServerSpans(SqlConnection& db, const std::string& sql, const std::vector<SqlValue>& params,
                 const std::function<void(const PointOrder&, double)>& number) {
    // A row has eight columns, a time and a value for each of the four points: k = 0 reads columns
    // 0 and 1, k = 3 reads 6 and 7. The same point can come more than once, as when a span holds a
    // single number, so the receiver must bear repeats.
    for (auto rows = db.Query(sql, params); rows->Next();)
        for (int k = 0; k < 4; ++k) {
            const double value = rows->Real(2 * k + 1);
            number(ValueOrder(static_cast<std::uint32_t>(rows->Real(2 * k)), value), value);
        }
}

// A series' parameters: its times, then its station and channel where it has them.
std::vector<SqlValue> SeriesParams(const SeriesQuery& query, const SeriesName& name) {
    // The order is a contract with the series SQL: $1 and $2 are the times, $3 the station if
    // asked for, and the channel comes next, so it is $4 with a station and $3 without. A missing
    // bound becomes 0 or UINT32_MAX, which keeps both parameters in place. Callers append their
    // own parameters after these.
    std::vector<SqlValue> params{std::int64_t{query.from.value_or(0)},
                                 std::int64_t{query.to.value_or(UINT32_MAX)}};
    if (query.station) params.emplace_back(std::string_view(*query.station));
    if (name.channel) params.emplace_back(std::int64_t{*name.channel});
    return params;
}

// One connection carries one transaction at a time, and inLog_ says whether an import holds it.
// Methods that write on their own, such as Mark, Relevel and QueueOutbox, begin and commit a
// transaction themselves and so belong outside an open log part.
class SqlArchive final : public ArchiveStore {
  public:
    // lockWait_ is read through db_, not through the parameter, which has been moved from by then.
    // This relies on db_ being declared before lockWait_, since members are initialized in order
    // of declaration.
    SqlArchive(std::unique_ptr<SqlConnection> db, ArchiveAccess access)
        : db_(std::move(db)), lockWait_(db_->DefaultLockWait()) {
        // If this throws, the destructor does not run, as the object was never complete. Change
        // therefore rolls back its own transaction rather than leave that to the destructor.
        Prepare(access);
    }

    ~SqlArchive() override {
        // An import abandoned without CommitLog or RollbackLog loses its open part; parts
        // committed earlier stay.
        if (inLog_) db_->Rollback();
    }

    const std::string& Location() const override { return db_->Location(); }

    bool HasLog(const LogIdentity& log) override {
        // Looks for the same pair, station and content hash, on which BeginLog's insert conflicts.
        // This is a check without a lock, so another importer may add the log between the two
        // calls; BeginLog has the final word.
        return db_
            ->Query(
                "SELECT 1 FROM logs l JOIN stations s ON s.id = l.station_id WHERE s.call = "
                "$1 AND l.content_hash = $2",
                {log.station, log.contentHash})
            ->Next();
    }

    bool BeginLog(const LogIdentity& log) override {
        // Begun outside the try, because there is no transaction to roll back if the wait for the
        // lock fails.
        BeginWrite(WriteKind::Import);
        try {
            // A station already known makes this insert do nothing, and it would then give back no
            // id. The SELECT that follows finds the id in both cases.
            db_->Run("INSERT INTO stations (call) VALUES ($1) ON CONFLICT DO NOTHING",
                     {log.station});
            {
                auto station = db_->Query("SELECT id FROM stations WHERE call = $1", {log.station});
                if (!station->Next()) throw ArchiveError(Location(), "station could not be stored");
                keys_.station = station->Int(0);
            }
            keys_.importedAt = Now();
            const std::string path = ArchivedPath(log.path);
            auto inserted = db_->Query(
                "INSERT INTO logs (station_id, content_hash, path, size, imported_at) VALUES ($1, "
                "$2, $3, $4, $5) ON CONFLICT (station_id, content_hash) DO NOTHING RETURNING id",
                {keys_.station, log.contentHash, path, static_cast<std::int64_t>(log.size),
                 keys_.importedAt});
            // No id back means the station already has a log with this content hash. The rows are
            // closed before the rollback, which also takes back a station inserted above, and
            // false tells the caller there is nothing to store.
            if (!inserted->Next()) {
                inserted.reset();
                db_->Rollback();
                return false;
            }
            keys_.log = inserted->Int(0);
        } catch (...) {
            db_->Rollback();
            throw;
        }
        // Set only once the log's row is in. Before this the catch above does the rollback, and
        // from here on RollbackLog or the destructor does.
        inLog_ = true;
        hours_.JudgeBy(JudgingLimits());
        stored_ = LogStored{};
        partStart_ = stored_;
        // A low end above the high end stands for "no timed frame yet". The first time seen, say
        // 1000, makes both 1000, and Finalize leaves the passes alone while lo_ > hi_.
        lo_ = UINT32_MAX;
        hi_ = 0;
        return true;
    }

    void StoreFrames(std::vector<FrameRow>& frames) override {
        for (const FrameRow& f : frames) {
            // A frame without a time is still stored, but it must not move the range around which
            // Finalize cuts passes again.
            if (!f.time) continue;
            lo_ = std::min(lo_, *f.time);
            hi_ = std::max(hi_, *f.time);
        }
        // Must come before the hour sums: the loop below relies on each row's id and its
        // newReception and newFrame marks, and this call is given the rows to change.
        db_->StoreFrames(frames, keys_, stored_);
        for (const FrameRow& f : frames) {
            // The two marks differ when a second station hears a frame already archived. It then
            // counts in that station's hours but not again in those of all stations, which would
            // otherwise count one frame twice.
            if (f.newReception) hours_.AddFrame(f, f.id, keys_.station);
            if (f.newFrame) hours_.AddFrame(f, f.id, kAllStations);
        }
        // Bounds the memory a long log takes. The sums go to the table within the open
        // transaction, so a rollback takes them back together with the frames they came from.
        if (hours_.Size() >= kHourSumsHeld) hours_.MergeInto(*db_);
    }

    void CommitPart() override {
        // Has to run before the commit, so that the log's count, its passes and its hour sums
        // become visible together with its frames. If either call throws, inLog_ stays true and
        // the part can still be rolled back.
        Finalize();
        db_->Commit();
        inLog_ = false;
    }

    // Goes on with the same log after CommitPart: keys_, stored_, lo_ and hi_ are kept, so later
    // parts add to the log's row and cut passes over its whole range so far. The limits are handed
    // to hours_ afresh, as they may have been replaced between the parts.
    void ResumeLog() override {
        BeginWrite(WriteKind::Import);
        inLog_ = true;
        hours_.JudgeBy(JudgingLimits());
        // Marks what is already committed. If the first part stored 500 frames and the second
        // fails at 700, RollbackLog puts the count back to 500.
        partStart_ = stored_;
    }

    // Counts from the next write on. Changes of the schema do not use it; they wait for the
    // connection's default time.
    void SetLockWait(std::chrono::milliseconds wait) override { lockWait_ = wait; }

    void SetLogHash(const std::string& contentHash) override {
        // Another log of the station with these bytes keeps its hash; this one keeps its own.
        db_->Run(
            "UPDATE logs SET content_hash = $1 WHERE id = $2 AND NOT EXISTS (SELECT 1 FROM "
            "logs WHERE station_id = $3 AND content_hash = $1)",
            {contentHash, keys_.log, keys_.station});
    }

    LogStored CommitLog() override {
        // The statistics come after the commit, and stored_ by then covers all parts of the log,
        // not just the last.
        CommitPart();
        if (db_->Dialect() == SqlDialect::Postgres) RefreshStatistics();
        return stored_;
    }

    void RollbackLog() override {
        // Makes a second call, or one after CommitPart, do nothing. The flag is cleared before the
        // rollback, so that the destructor does not try again should the rollback throw.
        if (!inLog_) return;
        inLog_ = false;
        stored_ = partStart_;
        // Sums of frames that are about to vanish must not be merged by a later import.
        hours_.Clear();
        db_->Rollback();
    }

    std::vector<ChannelSummary> Channels() override {
        std::vector<ChannelSummary> out;
        // From the hours where the archive keeps them: a row an hour instead of every value.
        const bool hours = version_ >= kHoursVersion;
        for (auto rows = db_->Query(hours ? kChannelsFromHoursSql : kChannelsSql); rows->Next();)
            out.push_back(ChannelFromRow(*rows));
        // Column 0 is the number of beacons. With none the list ends with the channels, since
        // there are no field ranges or last values to append.
        auto range = db_->Query(hours ? BeaconRangeFromHoursSql() : BeaconRangeSql());
        if (!range->Next() || range->Int(0) == 0) return out;
        auto last = db_->Query(hours ? LastBeaconFromHoursSql() : LastBeaconSql());
        if (last->Next())
            AppendBeaconSummaries(
                out, [&](int col) { return range->Real(col); },
                [&](int i) { return last->Real(i); });
        return out;
    }

    bool HasChannel(std::int32_t channel) override {
        return db_
            ->Query("SELECT 1 FROM samples WHERE channel = $1 LIMIT 1", {std::int64_t{channel}})
            ->Next();
    }

    void Series(const SeriesQuery& query,
                const std::function<void(const SeriesPoint&)>& point) override {
        SeriesName name;
        // Fills `name` as well as giving the SQL. SeriesParams must come after it, because whether
        // there is a channel parameter is known only then.
        const std::string sql = SeriesSql(db_->Dialect(), query, name);
        std::vector<SqlValue> params = SeriesParams(query, name);
        for (auto rows = db_->Query(sql, params); rows->Next();) {
            SeriesPoint p;
            p.time = static_cast<std::uint32_t>(rows->Int(0));
            // Raw, value and text are each set only where the column holds something, so a point
            // left without a value can be told from one whose value is 0.
            if (!rows->IsNull(1)) p.raw = rows->Int(1);
            if (!rows->IsNull(2)) p.value = rows->Real(2);
            if (!rows->IsNull(3)) p.text = rows->Text(3);
            point(p);
        }
    }

    ThinnedPoints SeriesForDrawing(const SeriesQuery& query, int columns) override {
        SeriesName name;
        const SeriesDrawingSql sql = SeriesForDrawingSql(db_->Dialect(), query, name);
        std::vector<SqlValue> params = SeriesParams(query, name);
        double from = 0, to = 0;
        {
            auto bounds = db_->Query(sql.bounds, params);
            // A null low bound means the series has no numbers at all, which gives an empty
            // drawing rather than one starting at time 0.
            if (!bounds->Next() || bounds->IsNull(0)) return {};
            from = query.from ? *query.from : static_cast<double>(bounds->Int(0));
            // A bound the caller gave wins over the data's own, so the drawing keeps the asked
            // width even where the data covers only part of it.
            to = query.to ? *query.to : static_cast<double>(bounds->Int(1));
        }
        // A series with a single number has equal ends. At time 1000 this makes the range 1000 to
        // 1001, so that a column's width is not zero.
        to = std::max(to, from + 1);
        DrawingColumns drawn(from, to, columns);
        if (db_->Dialect() == SqlDialect::Sqlite) {
            for (auto rows = db_->Query(sql.points, params); rows->Next();)
                drawn.Add(PointOrder{static_cast<std::uint32_t>(rows->Int(0)), rows->Int(1),
                                     rows->Int(2)},
                          rows->Real(3));
            return drawn.Points();
        }
        // A server sends a million rows slower than it sums them up: each span's four points
        // come thinned already, and are thinned again here as the points themselves.
        params.emplace_back(from);
        // The last two parameters are the start and the width of a span: 3600 seconds over 100
        // columns give 36. The max keeps a column count of 0 or less from dividing by zero or
        // giving a negative width.
        params.emplace_back((to - from) / std::max(columns, 1));
        ServerSpans(*db_, sql.spans, params,
                    [&drawn](const PointOrder& at, double value) { drawn.Add(at, value); });
        return drawn.Points();
    }

    std::int64_t NumbersSince(
        const SeriesQuery& query, std::int64_t after,
        const std::function<void(const PointOrder&, double)>& number) override {
        // Taken first: a frame stored while the numbers are read is read (again) next time.
        std::int64_t last = after;
        // The result is the mark to pass as `after` next time. An empty table gives null, read
        // here as 0, and the mark is not moved back below `after`.
        if (auto frames = db_->Query("SELECT max(id) FROM frames"); frames->Next())
            last = std::max(last, frames->IsNull(0) ? 0 : frames->Int(0));
        SeriesName name;
        const SeriesDrawingSql sql = SeriesForDrawingSql(db_->Dialect(), query, name);
        std::vector<SqlValue> params = SeriesParams(query, name);
        const bool server = db_->Dialect() == SqlDialect::Postgres;
        // Where the archive keeps hours, their points and later ones are in series order; a
        // server that sums hours up itself orders the numbers of one second by value.
        const bool hours = version_ >= kHoursVersion && (name.channel || name.beaconField) &&
                           !query.from && !query.to && !query.station;
        // The order used here must agree with that of the first read, because the caller compares
        // points from several calls. Spans come from ServerSpans ordered by value, so later
        // numbers of such a series are given a ValueOrder too.
        const bool byValue = server && !hours;
        if (after == 0 && hours) {
            // The hours kept: each one's four points as the series orders them.
            const HourSeries series = name.beaconField ? HourSeries::BeaconField(*name.beaconField)
                                                       : HourSeries::Channel(*name.channel);
            // A row has sixteen columns, four for each point: its time, the two numbers that order
            // points of one second, and its value. For k = 1 these are columns 4 to 7.
            for (auto rows = db_->Query(kHourPointsSql,
                                        {std::int64_t{series.field}, std::int64_t{series.channel}});
                 rows->Next();)
                for (int k = 0; k < 4; ++k)
                    number(PointOrder{static_cast<std::uint32_t>(rows->Int(4 * k)),
                                      rows->Int(4 * k + 1), rows->Int(4 * k + 2)},
                           rows->Real(4 * k + 3));
            return last;
        }
        if (after == 0 && server) {
            // Each hour summed up on the server, as for drawing.
            params.emplace_back(0.0);
            // A start of 0 and a width of an hour put the spans on whole hours of Unix time,
            // whatever the series' first time is.
            params.emplace_back(double{kHourSeconds});
            ServerSpans(*db_, sql.spans, params, number);
            return last;
        }
        if (after > 0) {
            // Spares the query when no frame has come since. Otherwise both marks become
            // parameters, so that the rows read match the mark returned even if frames are stored
            // in between.
            if (last == after) return last;  // nothing stored since
            params.emplace_back(after);
            params.emplace_back(last);
        }
        // SQLite without usable hours comes here on its first read too and hands over each number;
        // with `after` above 0 both dialects read just the new ones.
        for (auto rows = db_->Query(after > 0 ? sql.since : sql.points, params); rows->Next();) {
            const auto time = static_cast<std::uint32_t>(rows->Int(0));
            number(byValue ? ValueOrder(time, rows->Real(3))
                           : PointOrder{time, rows->Int(1), rows->Int(2)},
                   rows->Real(3));
        }
        return last;
    }

    std::vector<PassSummary> Passes() override {
        std::vector<PassSummary> out;
        for (auto rows = db_->Query(PassesSql(db_->Dialect(), version_ >= kLevelsVersion)); rows->Next();)
            out.push_back(PassFromRow(*rows));
        return out;
    }

    void Beacons(int prefix, const std::function<void(const ArchivedBeacon&)>& beacon) override {
        std::string bytes;
        for (auto rows = db_->Query(BeaconRowsSql(db_->Dialect(), prefix)); rows->Next();) {
            // The SQL gives the frame's bytes as hex text, which reads alike from both databases,
            // and they are turned back here.
            bytes = BytesFromHex(rows->Text(3));
            beacon(ArchivedBeacon{rows->Text(0), static_cast<std::uint32_t>(rows->Int(1)),
                                  rows->Int(2), bytes});
        }
    }

    std::optional<LatestBeacon> Latest() override {
        auto rows = db_->Query(LatestBeaconSql(db_->Dialect(), version_ >= kLevelsVersion));
        if (!rows->Next()) return std::nullopt;
        LatestBeacon b;
        b.stations = rows->Text(0);
        b.time = static_cast<std::uint32_t>(rows->Int(1));
        b.red = static_cast<int>(rows->Int(2));
        b.yellow = static_cast<int>(rows->Int(3));
        // The SQL must list the beacon values from column 4 on in the order of b.values; nothing
        // here checks the names.
        for (std::size_t i = 0; i < kBeaconValueCount; ++i)
            b.values[i] = rows->Real(static_cast<int>(4 + i));
        return b;
    }

    std::string ChangeMark() override {
        // Marks are for comparing with an earlier one, not for reading. SQLite's data_version
        // moves when another connection commits, not for this one's own commits, and means nothing
        // on a different connection. On PostgreSQL the mark is made from the rows: a highest frame
        // id of 10 with 2 logs holding 7 receptions gives 10 * 1000003 + 9 = 10000039.
        auto rows = db_->Query(db_->Dialect() == SqlDialect::Sqlite
                                   ? "PRAGMA data_version"
                                   : "SELECT (SELECT coalesce(max(id), 0) FROM frames) * 1000003 + "
                                     "(SELECT coalesce(sum(frames), 0) + count(*) FROM logs)");
        return rows->Next() ? std::to_string(rows->Int(0)) : std::string();
    }

    std::optional<Limits> StoredLimits() override {
        const auto stored = StoredLimitsText();
        if (!stored) return std::nullopt;
        try {
            // A text stored earlier may be refused by the parser now. The error is turned into an
            // ArchiveError, which MigrateFrom catches so that an upgrade does not stop over it.
            return ParseLimits(stored->second, stored->first);
        } catch (const LimitsError& e) {
            throw ArchiveError(Location(), std::string("its limits no longer parse (") + e.what() +
                                               "); novarik-cli relevel sets new ones");
        }
    }

    void Relevel(const Limits& limits) override {
        BeginWrite(WriteKind::Import);
        try {
            // Levels, limits and hour sums change in one transaction, so a reader does not see
            // hours judged by other limits than the samples. The hours are filled after the
            // judging.
            JudgeAll(limits);
            if (version_ >= kHoursVersion) FillHours(*db_, limits);
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            throw;
        }
        // Set only after the commit: if the change fails, the limits held in memory still match
        // those in the table.
        limits_ = limits;
    }

    bool UseLimits(const Limits& limits) override {
        const auto stored = StoredLimitsText();
        // Only the text decides; the same rules from another source are not judged again. Any
        // difference in the text, even one of spacing, counts as new limits.
        if (stored && stored->second == limits.text) {
            limits_ = limits;
            return false;
        }
        // Asked before Relevel, which runs even for an empty archive so that the limits are stored
        // for later imports. The answer tells whether there were frames to judge anew.
        const bool any = db_->Query("SELECT 1 FROM frames LIMIT 1")->Next();
        Relevel(limits);
        return any;
    }

    const Limits& JudgingLimits() override {
        // Read from the table once and then kept; Relevel and UseLimits replace the copy. An
        // archive without stored limits gives empty ones.
        if (!limits_) limits_ = StoredLimits().value_or(Limits{});
        return *limits_;
    }

    void Interrupt() noexcept override { db_->Interrupt(); }

    std::vector<std::string> Stations() override {
        std::vector<std::string> out;
        for (auto rows = db_->Query("SELECT call FROM stations ORDER BY call"); rows->Next();)
            out.emplace_back(rows->Text(0));
        return out;
    }

    void Replay(const std::string& station, std::uint32_t from, std::uint32_t to,
                const std::vector<std::int32_t>& channels, RecordSink& sink,
                const std::function<void(std::uint32_t)>& heard) override {
        // Starting from receptions means a frame the station received in two logs is replayed
        // twice, once for each. Receptions without a time fall outside BETWEEN and are left out.
        const std::string receptions =
            " FROM receptions r JOIN stations t ON t.id = r.station_id JOIN ";
        const std::string span = " WHERE t.call = $1 AND r.time BETWEEN $2 AND $3";
        const std::string order = " ORDER BY r.time, r.log_id, r.log_offset";
        std::vector<SqlValue> params{std::string_view(station), std::int64_t{from},
                                     std::int64_t{to}};
        {
            std::string sql = "SELECT r.frame_id, b.time, b.layout, b.mode, r.time";
            for (const BeaconField& f : kBeaconFields)
                if (f.integer) sql.append(", b.").append(f.name);
            BeaconEntry e;
            BeaconRecord b;
            // One entry serves all rows and is overwritten by the next, so a sink that wants to
            // keep a beacon must copy what `entry` points to.
            b.entry = &e;
            for (auto rows = db_->Query(
                     sql + receptions + "beacons b ON b.frame_id = r.frame_id" + span + order,
                     params);
                 rows->Next();) {
                b.frame = static_cast<std::uint64_t>(rows->Int(0));
                b.time = e.Time = static_cast<std::uint32_t>(rows->Int(1));
                b.layout = static_cast<std::uint8_t>(rows->Int(2));
                b.mode = static_cast<std::uint8_t>(rows->Int(3));
                b.knownLayout = FindBeaconLayout(rows->Int(2)) != nullptr;
                // The SELECT above puts five fixed columns first and then the integer fields of
                // kBeaconFields. Both loops must walk the table with the same test, or values land
                // in the wrong fields.
                int col = 5;
                for (const BeaconField& f : kBeaconFields)
                    if (f.integer) f.store(e, static_cast<std::uint16_t>(rows->Int(col++)));
                // Called just before the sink gets the record, with the reception's time, which
                // can differ from the time in the beacon.
                if (heard) heard(static_cast<std::uint32_t>(rows->Int(4)));
                sink.OnBeacon(b);
            }
        }
        // All beacons come before the first sample; the two are not merged by time. Without
        // channels the replay ends here, which also avoids an empty IN list.
        if (channels.empty()) return;
        std::string in;
        for (std::int32_t c : channels) {
            params.emplace_back(std::int64_t{c});
            in += (in.empty() ? "$" : ", $") + std::to_string(params.size());
        }
        SampleRecord x;
        std::int32_t unitOf = -1;
        for (auto rows = db_->Query(
                 "SELECT r.frame_id, x.time, x.subtype, x.channel, x.raw, x.value, r.time" +
                     receptions + "samples x ON x.frame_id = r.frame_id" + span +
                     " AND x.value IS NOT NULL AND x.channel IN (" + in + ")" + order + ", x.seq",
                 params);
             rows->Next();) {
            x.frame = static_cast<std::uint64_t>(rows->Int(0));
            x.time = static_cast<std::uint32_t>(rows->Int(1));
            x.subtype = static_cast<std::uint8_t>(rows->Int(2));
            x.channel = static_cast<std::int32_t>(rows->Int(3));
            x.raw = rows->Int(4);
            x.value = rows->Real(5);
            // Rows of one channel often follow each other, so the name and unit are looked up only
            // when the channel differs from the previous row's.
            if (x.channel != unitOf) {
                const ChannelRow& row = FindChannel(x.channel);
                x.name = row.name;
                x.unit = UnitOf(row);
                unitOf = x.channel;
            }
            if (heard) heard(static_cast<std::uint32_t>(rows->Int(6)));
            sink.OnSample(x);
        }
    }

    std::uint64_t QueueOutbox(const std::string& server, const std::string& station,
                              std::uint32_t from, std::uint32_t to, bool resend,
                              std::optional<std::int64_t> heardSince) override {
        std::vector<SqlValue> params{std::string_view(server), std::string_view(station),
                                     std::int64_t{from}, std::int64_t{to}};
        // A frame without a satellite time goes by the time it was heard.
        std::string heard =
            " FROM receptions r JOIN stations s ON s.id = r.station_id WHERE s.call = $2 AND ";
        // heard_at is in milliseconds, the other times in seconds, hence the division. With
        // heardSince a reception lacking heard_at drops out, even if it has a satellite time.
        // Without it, such a reception still counts by r.time.
        if (heardSince) {
            heard += "r.heard_at >= $5 AND coalesce(r.time, r.heard_at / 1000) BETWEEN $3 AND $4";
            params.emplace_back(*heardSince);
        } else {
            heard +=
                "(r.time BETWEEN $3 AND $4 OR (r.time IS NULL AND r.heard_at / 1000 BETWEEN $3 AND "
                "$4))";
        }
        BeginWrite(WriteKind::Import);
        try {
            // Puts rows back to waiting that were sent or refused, but only those queued by this
            // station. It runs before the insert, which leaves rows already there untouched.
            if (resend)
                db_->Run(ChangeMany(db_->Dialect(), "UPDATE") +
                             "outbox SET state = 0 WHERE server = $1 AND state <> 0 AND "
                             "frame_id IN (SELECT r.frame_id" +
                             heard + ") AND station_id = (SELECT id FROM stations WHERE call = $2)",
                         params);
            // Frames already queued for this server conflict and keep their state, so queueing the
            // same range again does not send anything twice.
            db_->Run(
                ChangeMany(db_->Dialect(), "INSERT") +
                    "INTO outbox (server, frame_id, station_id, time, heard_at) SELECT $1, "
                    "r.frame_id, r.station_id, coalesce(r.time, r.heard_at / 1000), r.heard_at" +
                    heard + " ON CONFLICT DO NOTHING",
                params);
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            throw;
        }
        // Counts what waits in the whole time range, including rows queued earlier; heardSince
        // does not narrow it. The range goes by the time stored in the outbox.
        auto waiting = db_->Query(
            "SELECT count(*) FROM outbox WHERE server = $1 AND state = 0 AND time BETWEEN $2 AND "
            "$3 AND station_id = (SELECT id FROM stations WHERE call = $4)",
            {std::string_view(server), std::int64_t{from}, std::int64_t{to},
             std::string_view(station)});
        return waiting->Next() ? static_cast<std::uint64_t>(waiting->Int(0)) : 0;
    }

    // Rows of (frame id, time, bytes in hex, heard at) as frames to send.
    template <typename Rows>
    static std::vector<OutboxFrame> OutboxFrames(Rows rows) {
        std::vector<OutboxFrame> out;
        while (rows->Next()) {
            OutboxFrame& f = out.emplace_back(OutboxFrame{rows->Int(0),
                                                          static_cast<std::uint32_t>(rows->Int(1)),
                                                          BytesFromHex(rows->Text(2)),
                                                          {}});
            if (!rows->IsNull(3)) f.heardAt = rows->Int(3);
        }
        return out;
    }

    std::vector<OutboxFrame> Waiting(const std::string& server, const std::string& station,
                                     std::uint32_t from, std::uint32_t to, std::size_t count,
                                     const OutboxFrame* after) override {
        // Pages by the last frame seen, not by an offset, since rows leave the waiting state while
        // sending goes on. After time 100 and id 7 come id 8 of time 100, then time 101. Without
        // `after` both start at -1, below any stored time, so the first page begins at the start.
        const std::string bytes =
            db_->Dialect() == SqlDialect::Sqlite ? "hex(f.bytes)" : "encode(f.bytes, 'hex')";
        return OutboxFrames(db_->Query(
            "SELECT o.frame_id, o.time, " + bytes + ", o.heard_at" +
                " FROM outbox o JOIN frames f ON f.id = o.frame_id WHERE o.server = $1 AND "
                "o.state = 0 AND o.time BETWEEN $2 AND $3 AND (o.time > $4 OR (o.time = $4 "
                "AND o.frame_id > $5)) AND o.station_id = (SELECT id FROM stations WHERE "
                "call = $7) ORDER BY o.time, o.frame_id LIMIT $6",
            {std::string_view(server), std::int64_t{from}, std::int64_t{to},
             after ? std::int64_t{after->time} : std::int64_t{-1},
             after ? after->id : std::int64_t{-1}, static_cast<std::int64_t>(count),
             std::string_view(station)}));
    }

    std::vector<OutboxFrame> WouldSend(const std::string& server, const std::string& station,
                                       std::uint32_t from, std::uint32_t to, bool resend,
                                       std::size_t count, const OutboxFrame* after) override {
        // Answers from the receptions without queueing anything. A missing outbox row means not
        // queued yet; a row of this station counts if it waits, or in any state with resend.
        // Paging works as in Waiting, on the same time the queue would store.
        const std::string bytes =
            db_->Dialect() == SqlDialect::Sqlite ? "hex(f.bytes)" : "encode(f.bytes, 'hex')";
        // As QueueOutbox and Waiting would have it: a frame another station queued for the
        // server is that station's.
        const std::string time = "coalesce(r.time, r.heard_at / 1000)";
        return OutboxFrames(db_->Query(
            "SELECT r.frame_id, " + time + ", " + bytes +
                ", r.heard_at FROM receptions r "
                "JOIN stations s ON s.id = r.station_id JOIN frames f ON f.id = r.frame_id "
                "LEFT JOIN outbox o ON o.server = $1 AND o.frame_id = r.frame_id WHERE "
                "s.call = $2 AND " +
                time +
                " BETWEEN $3 AND $4 AND (o.frame_id IS NULL OR "
                "(o.station_id = r.station_id AND (o.state = 0 OR $5 = 1))) AND (" +
                time + " > $6 OR (" + time + " = $6 AND r.frame_id > $7)) ORDER BY " + time +
                ", r.frame_id LIMIT $8",
            {std::string_view(server), std::string_view(station), std::int64_t{from},
             std::int64_t{to}, std::int64_t{resend ? 1 : 0},
             after ? std::int64_t{after->time} : std::int64_t{-1},
             after ? after->id : std::int64_t{-1}, static_cast<std::int64_t>(count)}));
    }

    void KeyOutboxServers(const std::function<std::string(const std::string&)>& key) override {
        // The new names are gathered first and written later, so the rows of the reading query are
        // closed before the write transaction begins.
        std::vector<std::pair<std::string, std::string>> renames;
        for (auto rows = db_->Query("SELECT DISTINCT server FROM outbox"); rows->Next();) {
            const std::string server(rows->Text(0));
            if (std::string k = key(server); k != server) renames.emplace_back(server, k);
        }
        if (renames.empty()) return;
        BeginWrite(WriteKind::Import);
        try {
            for (const auto& [old, name] : renames) {
                // A frame already queued under the new name keeps that row, and the old one is
                // left for the DELETE below. With frames 1 and 2 under the old name and 2 under
                // the new, 1 is renamed and the old row of 2 is dropped.
                db_->Run(ChangeMany(db_->Dialect(), "UPDATE") +
                             "outbox SET server = $2 WHERE server = $1 AND frame_id NOT IN (SELECT "
                             "frame_id FROM outbox WHERE server = $2)",
                         {std::string_view(old), std::string_view(name)});
                db_->Run("DELETE FROM outbox WHERE server = $1", {std::string_view(old)});
            }
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            throw;
        }
    }

    bool ClaimServer(const std::string& server, const std::string& station) override {
        // The claim's name holds station and server, so two stations can send to one server at the
        // same time. ReleaseServer must build exactly the same text to give it back.
        return db_->TryClaim("upload " + station + " " + server);
    }
    void ReleaseServer(const std::string& server, const std::string& station) noexcept override {
        db_->Unclaim("upload " + station + " " + server);
    }

    std::uint64_t ForgetServer(const std::string& server, const std::string& station) override {
        // An older archive has no outbox table, so there is nothing to forget and no claim to
        // take.
        if (version_ < kOutboxVersion) return 0;
        if (!ClaimServer(server, station))
            throw ArchiveError(Location(), "an upload is sending " + station + "'s frames to " +
                                               server +
                                               " now; stop it first, then forget the server");
        std::uint64_t forgotten = 0;
        BeginWrite(WriteKind::Import);
        try {
            forgotten = db_->Run(
                "DELETE FROM outbox WHERE server = $1 AND station_id = (SELECT id FROM stations "
                "WHERE call = $2)",
                {std::string_view(server), std::string_view(station)});
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            ReleaseServer(server, station);
            throw;
        }
        // Given back after the commit, so that an upload starting next finds the rows already
        // gone.
        ReleaseServer(server, station);
        return forgotten;
    }

    void Mark(const std::string& server, std::int64_t frame, OutboxState state,
              const std::string& error) override {
        const std::int64_t now = Now();
        BeginWrite(WriteKind::Import);
        try {
            // Each call counts as an attempt, whatever its outcome. An empty error clears the last
            // one, and a state other than Sent clears sent_at, so the row describes the latest try
            // alone.
            db_->Run(
                "UPDATE outbox SET state = $3, attempts = attempts + 1, last_error = $4, tried_at "
                "= $5, sent_at = $6 WHERE server = $1 AND frame_id = $2",
                {std::string_view(server), frame, static_cast<std::int64_t>(state),
                 error.empty() ? SqlValue(nullptr) : SqlValue(std::string_view(error)), now,
                 state == OutboxState::Sent ? SqlValue(now) : SqlValue(nullptr)});
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            throw;
        }
    }

    std::vector<OutboxSummary> Outbox(const std::string& station,
                                      const std::vector<std::string>& servers,
                                      bool unqueued) override {
        std::vector<OutboxSummary> out;
        // Each server asked for gets an entry, even with nothing queued, and they keep the
        // caller's order. Servers found only in the table follow after them.
        for (const std::string& s : servers) out.emplace_back().server = s;
        // The reference points into `out` and may dangle once another server is added, so use it
        // before the next call.
        const auto summary = [&out](const std::string& server) -> OutboxSummary& {
            for (OutboxSummary& o : out)
                if (o.server == server) return o;
            out.emplace_back().server = server;
            return out.back();
        };
        if (version_ >= kOutboxVersion) {
            for (auto rows = db_->Query(
                     "SELECT server, sum(CASE WHEN state = 0 THEN 1 ELSE 0 END), sum(CASE WHEN "
                     "state = 1 THEN 1 ELSE 0 END), sum(CASE WHEN state = 2 THEN 1 ELSE 0 END), "
                     "min(CASE WHEN state = 0 THEN time END), (SELECT l.last_error FROM outbox l "
                     "WHERE l.server = o.server AND l.station_id = o.station_id AND l.state <> 1 "
                     "AND l.last_error IS NOT NULL ORDER BY l.tried_at DESC, l.frame_id DESC "
                     "LIMIT 1) FROM outbox o WHERE o.station_id = (SELECT id FROM stations WHERE "
                     "call = $1) GROUP BY server, station_id ORDER BY server",
                     {std::string_view(station)});
                 rows->Next();) {
                OutboxSummary& s = summary(std::string(rows->Text(0)));
                s.waiting = static_cast<std::uint64_t>(rows->Int(1));
                s.sent = static_cast<std::uint64_t>(rows->Int(2));
                s.refused = static_cast<std::uint64_t>(rows->Int(3));
                // Null when nothing waits, in which case oldestWaiting stays unset instead of
                // becoming time 0.
                if (!rows->IsNull(4)) s.oldestWaiting = static_cast<std::uint32_t>(rows->Int(4));
                if (!rows->IsNull(5)) s.lastError = std::string(rows->Text(5));
            }
        }
        if (!unqueued) return out;
        // Frames the station heard that no upload has queued yet wait too.
        const bool heardAt = version_ >= kHeardAtVersion;
        const std::string time = heardAt ? "coalesce(r.time, r.heard_at / 1000)" : "r.time";
        for (OutboxSummary& s : out) {
            auto rows = db_->Query(
                "SELECT count(*), min(" + time +
                    ") FROM receptions r JOIN stations st ON st.id = r.station_id WHERE st.call = "
                    "$1 AND " +
                    time + " IS NOT NULL" +
                    (version_ >= kOutboxVersion
                         ? " AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.server = $2 AND "
                           "o.frame_id = r.frame_id)"
                         : ""),
                version_ >= kOutboxVersion
                    ? std::vector<SqlValue>{std::string_view(station), std::string_view(s.server)}
                    : std::vector<SqlValue>{std::string_view(station)});
            // With no rows min() is null, so the count is tested before column 1 is read.
            if (!rows->Next() || rows->Int(0) == 0) continue;
            // Adds to the waiting rows counted from the outbox: 3 queued and 5 not yet queued give
            // 8. The two cannot overlap, as the query leaves out frames that have an outbox row
            // for this server.
            s.waiting += static_cast<std::uint64_t>(rows->Int(0));
            const auto oldest = static_cast<std::uint32_t>(rows->Int(1));
            if (!s.oldestWaiting || oldest < *s.oldestWaiting) s.oldestWaiting = oldest;
        }
        return out;
    }

    std::vector<std::pair<std::string, std::uint64_t>> TableRows() override {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const ArchiveTable& t : Tables()) {
            auto count = db_->Query("SELECT count(*) FROM " + std::string(t.name));
            count->Next();
            out.emplace_back(std::string(t.name), static_cast<std::uint64_t>(count->Int(0)));
        }
        return out;
    }

    std::string ContentDigest() override {
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (const ArchiveTable& t : Tables()) {
            // The table's name goes in before its rows, so equal rows in another table give
            // another digest. The result depends on the order of tables, rows and columns, so
            // changing any of these changes the digest of an unchanged archive.
            h = FoldDigest(h, t.name);
            for (auto rows = db_->Query(DigestRowsSql(t)); rows->Next();)
                for (int c = 0; c < rows->Columns(); ++c) h = FoldDigest(h, rows->Text(c));
        }
        char hex[17];
        // Sixteen digits padded with zeros, plus the terminator, fill the 17 bytes.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        return hex;
    }

  private:
    // The tables of the archive's version (an older one read as it is lacks the newer ones).
    std::vector<ArchiveTable> Tables() const {
        std::vector<ArchiveTable> out(kArchiveTables.begin(), kArchiveTables.end());
        std::erase_if(out, [this](const ArchiveTable& t) {
            return (version_ < kLevelsVersion && t.name == "limits") ||
                   (version_ < kOutboxVersion && t.name == "outbox") ||
                   (version_ < kHoursVersion && t.name == "hours");
        });
        return out;
    }

    // The stored limits' source and text.
    std::optional<std::pair<std::string, std::string>> StoredLimitsText() {
        if (version_ < kLevelsVersion) return std::nullopt;
        auto rows = db_->Query("SELECT source, text FROM limits WHERE id = 1");
        if (!rows->Next()) return std::nullopt;
        return std::pair{std::string(rows->Text(0)), std::string(rows->Text(1))};
    }

    // Every stored value judged by these limits, which are kept (inside a write transaction).
    // Each value on its own, as an import judges it: a rule's conditions are those of
    // LimitRule::Judge, in SQL.
    void JudgeAll(const Limits& limits) {
        if (version_ < kLevelsVersion)
            throw ArchiveError(Location(),
                               "keeps no levels; import into it to bring it up to date");
        // The table holds one row, with id 1, which StoredLimitsText looks for. Deleting first
        // makes this work whether or not limits were stored before.
        db_->Run("DELETE FROM limits");
        db_->Run("INSERT INTO limits (id, source, text) VALUES (1, $1, $2)",
                 {std::string_view(limits.source), std::string_view(limits.text)});
        const std::string update = ChangeMany(db_->Dialect(), "UPDATE");
        // Rows already at zero are skipped, which saves rewriting most of a large table. The reset
        // must precede the rules, since the statements for beacons add to what is there.
        db_->Run(update + "samples SET level = 0 WHERE level <> 0");
        db_->Run(update + "beacons SET red = 0, yellow = 0 WHERE red <> 0 OR yellow <> 0");
        const std::string known = KnownLayouts();
        for (const LimitRule& rule : limits.rules) {
            const LimitTarget& t = rule.target;
            if (t.kind == LimitTarget::Channel) {
                // Two lists, because Beyond appends each statement's own bounds after the channel.
                std::vector<SqlValue> red{std::int64_t{t.channel}}, yellow{std::int64_t{t.channel}};
                const std::string number = "channel = $1 AND value IS NOT NULL AND ";
                // Red goes first and the yellow statement touches only level 0, so a value past
                // both bounds stays red. With red 10 to 20 and yellow 12 to 18, 25 becomes 2 and
                // 19 becomes 1. Over several rules for one channel the worst level holds too.
                db_->Run(update + "samples SET level = 2 WHERE " + number +
                             Beyond("value", rule.redLo, rule.redHi, red),
                         red);
                db_->Run(update + "samples SET level = 1 WHERE level = 0 AND " + number +
                             Beyond("value", rule.yellowLo, rule.yellowHi, yellow),
                         yellow);
                continue;
            }
            for (const Level level : {Level::Red, Level::Yellow}) {
                std::vector<SqlValue> params;
                std::string when;
                if (t.kind == LimitTarget::StatusBit) {
                    params.emplace_back(std::int64_t{t.bit});
                    // Shifts the bit to the lowest place and masks it: for bit 3, a status1 of 8
                    // gives 1 and one of 7 gives 0.
                    const std::string bit =
                        std::string("((") + (t.word == 1 ? "status1" : "status2") + " >> $1) & 1)";
                    for (int state : {0, 1})
                        if (rule.bitLevel[state] == level)
                            when +=
                                (when.empty() ? "" : " OR ") + bit + " = " + std::to_string(state);
                    // Neither state of the bit has this level, and an empty condition would not be
                    // valid SQL.
                    if (when.empty()) continue;
                } else {
                    const std::string_view column = kBeaconFields[t.field].name;
                    // The red condition is built for both rounds. For yellow it is negated, so one
                    // rule does not count a beacon twice: red 10 to 20 and yellow 12 to 18 give
                    // "NOT (c < $1 OR c > $2) AND (c < $3 OR c > $4)". Without red bounds it reads
                    // "NOT 1 = 0 AND ...", which holds, as NOT binds looser than the comparison.
                    when = Beyond(column, rule.redLo, rule.redHi, params);
                    if (level == Level::Yellow)
                        when = "NOT " + when + " AND " +
                               Beyond(column, rule.yellowLo, rule.yellowHi, params);
                }
                const std::string count = level == Level::Red ? "red" : "yellow";
                // Beacons carry counts, not a level: each rule that a beacon breaks adds one to
                // its red or yellow.
                db_->Run(update + "beacons SET " + count + " = " + count + " + 1 WHERE " + known +
                             " AND (" + when + ")",
                         params);
            }
        }
        // Comes last, as it sums up what the rules above left: two red samples and a beacon with
        // one red field make 3. The coalesce covers frames without a beacon, where the sum would
        // otherwise be null.
        db_->Run(update +
                 "frames SET red = (SELECT count(*) FROM samples s WHERE s.frame_id = frames.id "
                 "AND s.level = 2) + coalesce((SELECT b.red FROM beacons b WHERE b.frame_id = "
                 "frames.id), 0), yellow = (SELECT count(*) FROM samples s WHERE s.frame_id = "
                 "frames.id AND s.level = 1) + coalesce((SELECT b.yellow FROM beacons b WHERE "
                 "b.frame_id = frames.id), 0)");
    }

    void BeginWrite(WriteKind kind) {
        // Lives for this one wait and is handed to WaitedFor at each report, so the connection
        // must not keep the callback after BeginWrite returns.
        bool told = false;
        db_->BeginWrite(kind, lockWait_, [this, &told](std::chrono::steady_clock::duration waited) {
            WaitedFor(waited, told);
        });
    }

    std::int64_t Version() {
        auto v = db_->Query("SELECT max(version) FROM schema_version");
        return v->Next() ? v->Int(0) : 0;
    }

    static bool Versioned(const std::vector<std::string>& tables) {
        return std::find(tables.begin(), tables.end(), "schema_version") != tables.end();
    }

    void Prepare(ArchiveAccess access) {
        // Reading the catalogue tells an archive from any other database, and changes nothing.
        const std::vector<std::string> tables = db_->Tables();
        if (!tables.empty() && !Versioned(tables))
            throw ArchiveError(Location(), "is a database, but not an archive of this program");
        if (tables.empty()) {
            if (access == ArchiveAccess::Read)
                throw ArchiveError(Location(), "holds no archive yet; import a log first");
            db_->PrepareForWriting();
            Change([this] {
                // Another program may have made it meanwhile.
                if (Versioned(db_->Tables())) return;
                db_->Execute("CREATE TABLE schema_version (version INTEGER NOT NULL)");
                db_->Execute(db_->Dialect() == SqlDialect::Sqlite ? kSchemaV1Sqlite
                                                                  : kSchemaV1Postgres);
                // A new archive starts at version 1 and goes through the same steps as an old one,
                // so both end with the same tables.
                db_->Execute("INSERT INTO schema_version VALUES (1)");
                MigrateFrom(1);
            });
            // version_ still has its initial value, the current schema version, so it needs no
            // setting here.
            return;
        }
        // version_ stays at the old number while the steps run, so StoredLimitsText does not ask
        // for a limits table that version lacked.
        const std::int64_t version = version_ = Version();
        if (version > kArchiveSchemaVersion)
            throw ArchiveError(
                Location(), "was written by a newer version of this program (schema " +
                                std::to_string(version) + "; this one knows up to " +
                                std::to_string(kArchiveSchemaVersion) + "); it is left as it is");
        if (version < 1) throw ArchiveError(Location(), "has no valid schema version");
        // Queries read an older archive as it is (its tables answer them alike); the next
        // import brings it up to date.
        if (access == ArchiveAccess::Read) return;
        db_->PrepareForWriting();
        if (version < kArchiveSchemaVersion)
            Change([this] {
                // Another importer may have brought it up to date meanwhile.
                const std::int64_t now = Version();
                if (now < kArchiveSchemaVersion) MigrateFrom(static_cast<int>(now));
            });
        // Raised only after Change has returned, that is, after the commit. If it throws, the
        // archive fails to open.
        version_ = kArchiveSchemaVersion;
    }

    // A change of the tables, in a transaction of its own.
    template <typename Body>
    void Change(Body body) {
        // The tables' check, creation and steps run inside this transaction, so a failure half way
        // leaves no partly changed schema. Waiting for the lock is not reported here.
        db_->BeginWrite(WriteKind::Schema, db_->DefaultLockWait(),
                        [](std::chrono::steady_clock::duration) {});
        try {
            body();
            db_->Commit();
        } catch (...) {
            db_->Rollback();
            throw;
        }
    }

    // Inside a transaction.
    void MigrateFrom(int from) {
        const auto& steps =
            db_->Dialect() == SqlDialect::Sqlite ? kSqliteMigrations : kPostgresMigrations;
        // Step v takes version v to v + 1 and sits at index v - 1. From version 3 the loop runs
        // steps 3 and 4; from version 5 it runs none, and just the hours below are added.
        for (int v = from; v < kHoursVersion - 1; ++v)
            db_->Execute(steps.at(static_cast<std::size_t>(v - 1)));
        db_->Execute(HoursSchemaSql(db_->Dialect()));
        db_->Execute(ChannelNamesSql());
        db_->Execute(TelemetryViewSql());
        // Limits that no longer parse judge no beacon field here; relevel sets new ones.
        std::optional<Limits> limits;
        try {
            limits = StoredLimits();
        } catch (const ArchiveError&) {
        }
        // Runs after the tables exist and fills them from the frames already stored; new imports
        // add to them from then on.
        FillHours(*db_, limits.value_or(Limits{}));
        // For the tests: a migration killed before it commits leaves the archive as it was.
        if (std::getenv("NOVARIK_TEST_KILL_IN_MIGRATION") != nullptr) std::raise(SIGKILL);
        db_->Execute("UPDATE schema_version SET version = " +
                     std::to_string(kArchiveSchemaVersion));
    }

    // The log's count of receptions and the station's passes around its times.
    void Finalize() {
        // Needed at each commit: sums still in memory would be missing from the table although
        // their frames are in it.
        hours_.MergeInto(*db_);
        db_->Run("UPDATE logs SET frames = $1 WHERE id = $2",
                 {static_cast<std::int64_t>(stored_.frames), keys_.log});
        // No frame with a time came in, so the passes cannot have changed.
        if (lo_ > hi_) return;
        const std::int64_t lo = std::int64_t{lo_} - kPassGapSeconds;
        const std::int64_t hi = std::int64_t{hi_} + kPassGapSeconds;
        // Passes already stored within a gap of the new frames may join with them. Their ends
        // widen the range, so that the passes dropped next are rebuilt from all their receptions
        // and not just from those near this log. The span must therefore be read before the drop.
        std::int64_t from = lo_, to = hi_;
        {
            auto span = db_->Query(kPassSpanSql, {keys_.station, lo, hi});
            if (span->Next() && !span->IsNull(0)) {
                from = std::min(from, span->Int(0));
                to = std::max(to, span->Int(1));
            }
        }
        db_->Run(kPassDropSql, {keys_.station, lo, hi});
        PassCutter cutter;
        for (auto times = db_->Query(kPassTimesSql, {keys_.station, from, to}); times->Next();)
            cutter.Add(times->Int(0));
        // Many passes to a statement: a server is asked once for each.
        constexpr std::size_t kPassesAtOnce = 256;
        const auto& passes = cutter.Passes();
        for (std::size_t i = 0; i < passes.size(); i += kPassesAtOnce) {
            // Station $1 is shared by all rows, and each pass adds two parameters: two passes give
            // "($1, $2, $3), ($1, $4, $5)". A full statement has 513 parameters, and 600 passes
            // take three statements of 256, 256 and 88.
            std::string sql = "INSERT INTO passes (station_id, start_time, end_time) VALUES ";
            std::vector<SqlValue> params{keys_.station};
            for (std::size_t k = i; k < std::min(passes.size(), i + kPassesAtOnce); ++k) {
                params.emplace_back(passes[k].start);
                params.emplace_back(passes[k].end);
                sql += (k == i ? "($1, $" : ", ($1, $") + std::to_string(params.size() - 1) +
                       ", $" + std::to_string(params.size()) + ")";
            }
            db_->Run(sql, params);
        }
    }

    // PostgreSQL plans by statistics, which autovacuum never gathers for a table of a few rows
    // (a one-row stations table made every pass's count read every reception): after a log
    // is committed, outside its lock, a table is analyzed when it never was, when it is small,
    // or when this log added a fifth of its rows. A failure here leaves the import as it is.
    void RefreshStatistics() noexcept {
        try {
            const std::pair<const char*, std::uint64_t> added[] = {
                {"stations", 1},
                {"logs", 1},
                {"passes", 1},
                {"frames", stored_.newFrames},
                {"receptions", stored_.frames},
                {"beacons", stored_.beacons},
                {"samples", stored_.samples}};
            std::string names;
            for (const auto& [name, rows] : added) names += std::string(names.empty() ? "" : ",") + name;
            std::string stale;
            // The role test leaves out tables that this user does not own, directly or through a
            // role, which ANALYZE would not process.
            for (auto rows = db_->Query(
                     "SELECT c.relname, c.reltuples FROM pg_class c WHERE c.relnamespace = "
                     "current_schema()::regnamespace AND c.relkind = 'r' AND "
                     "pg_has_role(c.relowner, 'USAGE') AND c.relname = ANY(string_to_array($1, "
                     "','))",
                     {std::string_view(names)});
                 rows->Next();) {
                const std::string name(rows->Text(0));
                const double known = rows->Real(1);
                std::uint64_t rowsAdded = 0;
                for (const auto& [n, r] : added)
                    if (name == n) rowsAdded = r;
                // reltuples is 0 or -1 for a table not yet analyzed, so the test for small tables
                // catches it too. With 100000 rows known, 30000 added are more than 20000 and call
                // for an ANALYZE; with 200000 known they are not. Tables that gained nothing are
                // passed over.
                if (rowsAdded > 0 && (known < 10000 || static_cast<double>(rowsAdded) > known / 5))
                    stale += (stale.empty() ? "" : ", ") + name;
            }
            if (!stale.empty()) db_->Execute("ANALYZE " + stale);
        } catch (const ArchiveError&) {
        }
    }

    // Declared first: the constructor reads lockWait_ through it, and it outlives the other
    // members at destruction.
    std::unique_ptr<SqlConnection> db_;
    std::chrono::milliseconds lockWait_;
    bool inLog_ = false;
    // The ids of the station and log being imported and the import's time, set by BeginLog and
    // kept across the log's parts.
    LogKeys keys_;
    std::uint32_t lo_ = UINT32_MAX, hi_ = 0;
    // What the log has stored so far, and that count as of the open part's beginning, to which
    // RollbackLog returns.
    LogStored stored_, partStart_;
    // The schema version that queries go by. It is below the current one while an older archive is
    // read or being upgraded.
    std::int64_t version_ = kArchiveSchemaVersion;
    std::optional<Limits> limits_;
    HourSums hours_;  // of the frames stored since the last commit
};

}  // namespace

// Takes over the connection. Errors from checking or upgrading the schema come out of this call,
// and the connection is then destroyed with the unfinished archive.
std::unique_ptr<ArchiveStore> OpenSqlArchive(std::unique_ptr<SqlConnection> connection,
                                             ArchiveAccess access) {
    return std::make_unique<SqlArchive>(std::move(connection), access);
}

}  // namespace novarik
