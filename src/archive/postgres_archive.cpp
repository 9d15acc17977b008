#include "archive/postgres_archive.hpp"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "archive/schema.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

namespace {

constexpr char kLibPq[] = "libpq.so.5";

// libpq, loaded when the first PostgreSQL archive is opened rather than with the program: it
// brings Kerberos, LDAP and TLS libraries that every run of the decoder would pay for at
// start-up. Filled once, then only read.
struct LibPq {
    decltype(&::PQclear) clear;
    decltype(&::PQcmdTuples) cmdTuples;
    decltype(&::PQconnectdb) connectdb;
    decltype(&::PQconninfoFree) conninfoFree;
    decltype(&::PQconninfoParse) conninfoParse;
    decltype(&::PQdb) db;
    decltype(&::PQerrorMessage) errorMessage;
    decltype(&::PQexec) exec;
    decltype(&::PQexecParams) execParams;
    decltype(&::PQfinish) finish;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQgetResult) getResult;
    decltype(&::PQgetisnull) getisnull;
    decltype(&::PQgetlength) getlength;
    decltype(&::PQgetvalue) getvalue;
    decltype(&::PQhost) host;
    decltype(&::PQnfields) nfields;
    decltype(&::PQntuples) ntuples;
    decltype(&::PQport) port;
    decltype(&::PQputCopyData) putCopyData;
    decltype(&::PQputCopyEnd) putCopyEnd;
    decltype(&::PQresultStatus) resultStatus;
    decltype(&::PQstatus) status;
    decltype(&::PQuser) user;
};

template <typename F>
void Load(void* handle, F& f, const char* name) {
    f = reinterpret_cast<F>(::dlsym(handle, name));
    if (f == nullptr) throw ArchiveError(kLibPq, std::string("lacks ") + name);
}

const LibPq& Pq() {
    static const LibPq lib = [] {
        void* handle = ::dlopen(kLibPq, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            throw ArchiveError(kLibPq, std::string(::dlerror()) +
                                           " (PostgreSQL archives need the libpq5 package)");
        LibPq pq{};
        Load(handle, pq.clear, "PQclear");
        Load(handle, pq.cmdTuples, "PQcmdTuples");
        Load(handle, pq.connectdb, "PQconnectdb");
        Load(handle, pq.conninfoFree, "PQconninfoFree");
        Load(handle, pq.conninfoParse, "PQconninfoParse");
        Load(handle, pq.db, "PQdb");
        Load(handle, pq.errorMessage, "PQerrorMessage");
        Load(handle, pq.exec, "PQexec");
        Load(handle, pq.execParams, "PQexecParams");
        Load(handle, pq.finish, "PQfinish");
        Load(handle, pq.freemem, "PQfreemem");
        Load(handle, pq.getResult, "PQgetResult");
        Load(handle, pq.getisnull, "PQgetisnull");
        Load(handle, pq.getlength, "PQgetlength");
        Load(handle, pq.getvalue, "PQgetvalue");
        Load(handle, pq.host, "PQhost");
        Load(handle, pq.nfields, "PQnfields");
        Load(handle, pq.ntuples, "PQntuples");
        Load(handle, pq.port, "PQport");
        Load(handle, pq.putCopyData, "PQputCopyData");
        Load(handle, pq.putCopyEnd, "PQputCopyEnd");
        Load(handle, pq.resultStatus, "PQresultStatus");
        Load(handle, pq.status, "PQstatus");
        Load(handle, pq.user, "PQuser");
        return pq;
    }();
    return lib;
}

// Imports of one server take turns, each log in one transaction: frames shared between
// stations are then inserted in one order only, which rules out deadlocks between importers.
constexpr long long kImportLock = 0x4E4F5641524B;  // "NOVARK"

static_assert(kPostgresMigrations.size() + 1 == kArchiveSchemaVersion, "a step for every version");

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A result that frees itself.
class Result {
  public:
    explicit Result(PGresult* r = nullptr) : r_(r) {}
    ~Result() { Pq().clear(r_); }
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    Result& operator=(Result&& o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    int Rows() const { return Pq().ntuples(r_); }
    int Columns() const { return Pq().nfields(r_); }
    bool IsNull(int row, int col) const { return Pq().getisnull(r_, row, col) != 0; }
    std::string_view Text(int row, int col) const {
        return {Pq().getvalue(r_, row, col), static_cast<std::size_t>(Pq().getlength(r_, row, col))};
    }
    std::int64_t Int(int row, int col) const { return std::strtoll(Pq().getvalue(r_, row, col), nullptr, 10); }
    double Real(int row, int col) const { return std::strtod(Pq().getvalue(r_, row, col), nullptr); }
    PGresult* Get() const { return r_; }

  private:
    PGresult* r_;
};

// One row of a result, read as the shared row readers read a row.
struct RowOf {
    const Result& result;
    int row;
    bool IsNull(int col) const { return result.IsNull(row, col); }
    std::string_view Text(int col) const { return result.Text(row, col); }
    std::int64_t Int(int col) const { return result.Int(row, col); }
    double Real(int col) const { return result.Real(row, col); }
};

// COPY's text form of a value: backslashes and the separators escaped.
void CopyText(std::string& out, std::string_view t) {
    for (char c : t) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
}

void CopyBytes(std::string& out, std::string_view bytes) {
    out += "\\\\x";
    for (unsigned char c : bytes) AppendLowerHexByte(out, c);
}

template <typename T>
void CopyNumber(std::string& out, T v) {
    out += std::to_string(v);
}

void CopyReal(std::string& out, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
}

class PostgresArchive final : public ArchiveStore {
  public:
    PostgresArchive(const std::string& conninfo, ArchiveAccess access) {
        location_ = Describe(conninfo);
        conn_ = Pq().connectdb(conninfo.c_str());
        if (Pq().status(conn_) != CONNECTION_OK) {
            std::string reason = Pq().errorMessage(conn_);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            Pq().finish(conn_);
            conn_ = nullptr;
            throw ArchiveError(location_, reason);
        }
        location_ = "postgresql://" + std::string(Pq().user(conn_)) + "@" +
                    (Pq().host(conn_) ? Pq().host(conn_) : "") + ":" + Pq().port(conn_) + "/" + Pq().db(conn_);
        Exec("SET client_min_messages = warning");
        try {
            Prepare(access);
        } catch (...) {
            Pq().finish(conn_);
            conn_ = nullptr;
            throw;
        }
    }

    ~PostgresArchive() override { Pq().finish(conn_); }

    const std::string& Location() const override { return location_; }

    bool HasLog(const LogIdentity& log) override {
        return Query("SELECT 1 FROM logs l JOIN stations s ON s.id = l.station_id WHERE s.call = "
                     "$1 AND l.content_hash = $2",
                     {log.station, log.contentHash})
                   .Rows() > 0;
    }

    bool BeginLog(const LogIdentity& log) override {
        Exec("BEGIN");
        try {
            LockImports();
            Query("INSERT INTO stations (call) VALUES ($1) ON CONFLICT DO NOTHING", {log.station});
            stationId_ = Query("SELECT id FROM stations WHERE call = $1", {log.station}).Int(0, 0);
            importedAt_ = Now();
            Result inserted = Query(
                "INSERT INTO logs (station_id, content_hash, path, size, imported_at) VALUES ($1, "
                "$2, $3, $4, $5) ON CONFLICT (station_id, content_hash) DO NOTHING RETURNING id",
                {std::to_string(stationId_), log.contentHash, ArchivedPath(log.path),
                 std::to_string(log.size), std::to_string(importedAt_)});
            if (inserted.Rows() == 0) {
                Exec("ROLLBACK");
                return false;
            }
            logId_ = inserted.Int(0, 0);
            Exec("CREATE TEMP TABLE IF NOT EXISTS stage_frames (seq INTEGER, digest BYTEA, bytes "
                 "BYTEA, length BIGINT, time BIGINT, beacon SMALLINT, samples INTEGER, log_offset "
                 "BIGINT) ON COMMIT DELETE ROWS");
            Exec("CREATE TEMP TABLE IF NOT EXISTS stage_beacons (seq INTEGER, time BIGINT, layout "
                 "SMALLINT, mode SMALLINT, ascii_header BYTEA, v0 BIGINT, v1 BIGINT, v2 DOUBLE "
                 "PRECISION, v3 BIGINT, v4 BIGINT, v5 BIGINT, v6 BIGINT, v7 BIGINT, v8 BIGINT, v9 "
                 "DOUBLE PRECISION, v10 DOUBLE PRECISION, v11 BIGINT, v12 BIGINT, v13 BIGINT) ON "
                 "COMMIT DELETE ROWS");
            Exec("CREATE TEMP TABLE IF NOT EXISTS stage_samples (seq INTEGER, sample INTEGER, "
                 "time BIGINT, subtype SMALLINT, channel INTEGER, raw BIGINT, value DOUBLE "
                 "PRECISION, text TEXT) ON COMMIT DELETE ROWS");
            Exec("CREATE TEMP TABLE IF NOT EXISTS new_frames (id BIGINT, digest BYTEA) ON COMMIT "
                 "DELETE ROWS");
            Exec("CREATE TEMP TABLE IF NOT EXISTS stage_first (seq INTEGER, digest BYTEA) ON "
                 "COMMIT DELETE ROWS");
        } catch (...) {
            Result(Pq().exec(conn_, "ROLLBACK"));
            throw;
        }
        inLog_ = true;
        stored_ = LogStored{};
        partStart_ = stored_;
        lo_ = UINT32_MAX;
        hi_ = 0;
        return true;
    }

    void StoreFrames(std::vector<FrameRow>& frames) override {
        if (frames.empty()) return;
        // The batch goes over in three COPYs and is sorted into the tables by the server.
        std::string f, b, s;
        int seq = 0;
        for (const FrameRow& row : frames) {
            CopyNumber(f, seq);
            f += '\t';
            CopyBytes(f, FrameDigest(row.bytes));
            f += '\t';
            CopyBytes(f, row.bytes);
            f += '\t';
            CopyNumber(f, row.length);
            f += '\t';
            if (row.time) {
                CopyNumber(f, *row.time);
                lo_ = std::min(lo_, *row.time);
                hi_ = std::max(hi_, *row.time);
            } else {
                f += "\\N";
            }
            f += '\t';
            f += row.beacon ? "1" : "0";
            f += '\t';
            CopyNumber(f, row.samples.size());
            f += '\t';
            CopyNumber(f, row.offset);
            f += '\n';
            if (row.beacon) {
                const BeaconRow& r = *row.beacon;
                CopyNumber(b, seq);
                b += '\t';
                CopyNumber(b, r.time);
                b += '\t';
                CopyNumber(b, int{r.layout});
                b += '\t';
                CopyNumber(b, int{r.mode});
                b += '\t';
                CopyBytes(b, r.characters);
                for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
                    b += '\t';
                    if (kBeaconFields[i].integer)
                        CopyNumber(b, static_cast<long long>(r.values[i]));
                    else
                        CopyReal(b, r.values[i]);
                }
                b += '\n';
            }
            int n = 0;
            for (const SampleRow& x : row.samples) {
                CopyNumber(s, seq);
                s += '\t';
                CopyNumber(s, n++);
                s += '\t';
                CopyNumber(s, x.time);
                s += '\t';
                CopyNumber(s, int{x.subtype});
                s += '\t';
                CopyNumber(s, x.channel);
                s += '\t';
                if (x.number) {
                    CopyNumber(s, x.raw);
                    s += '\t';
                    CopyReal(s, x.value);
                    s += "\t\\N\n";
                } else {
                    s += "\\N\t\\N\t";
                    CopyText(s, x.text);
                    s += '\n';
                }
            }
            ++seq;
        }
        Exec("TRUNCATE stage_frames, stage_beacons, stage_samples, new_frames, stage_first");
        Copy("COPY stage_frames FROM STDIN", f);
        if (!b.empty()) Copy("COPY stage_beacons FROM STDIN", b);
        if (!s.empty()) Copy("COPY stage_samples FROM STDIN", s);
        // Without statistics the planner takes the staged rows for a handful.
        Exec("ANALYZE stage_frames, stage_samples");
        // A frame twice in the batch counts by its first occurrence.
        Exec("INSERT INTO stage_first SELECT DISTINCT ON (digest) seq, digest FROM stage_frames "
             "ORDER BY digest, seq");
        // New frames in one order, by digest.
        Exec("WITH ins AS (INSERT INTO frames (digest, bytes, length, time, beacon, samples) "
             "SELECT s.digest, s.bytes, s.length, s.time, s.beacon, s.samples FROM stage_first k "
             "JOIN stage_frames s ON s.seq = k.seq ORDER BY k.digest ON CONFLICT (digest) DO "
             "NOTHING RETURNING id, digest) INSERT INTO new_frames SELECT id, digest FROM ins");
        Exec("ANALYZE new_frames, stage_first");
        const std::string log = std::to_string(logId_), station = std::to_string(stationId_),
                          at = std::to_string(importedAt_);
        // Each frame found by its digest's index, however large the archive has grown.
        Result receptions = Query(
            "INSERT INTO receptions (frame_id, log_id, log_offset, station_id, time, first_heard, "
            "imported_at) SELECT f.id, $1, s.log_offset, $2, s.time, CASE WHEN n.id IS NOT NULL "
            "AND k.seq IS NOT NULL THEN 1 ELSE 0 END, $3 FROM stage_frames s CROSS JOIN LATERAL "
            "(SELECT id FROM frames WHERE digest = s.digest) f LEFT JOIN new_frames n ON n.id = "
            "f.id LEFT JOIN stage_first k ON k.seq = s.seq ORDER BY s.seq ON CONFLICT DO NOTHING",
            {log, station, at});
        stored_.frames += std::strtoull(Pq().cmdTuples(receptions.Get()), nullptr, 10);
        // Only the first occurrence of a new frame brings its beacon and samples.
        const char* firsts =
            "(SELECT k.seq, n.id FROM stage_first k JOIN new_frames n ON n.digest = k.digest)";
        Result newFrames = Query("SELECT count(*) FROM new_frames", {});
        stored_.newFrames += static_cast<std::uint64_t>(newFrames.Int(0, 0));
        Result beacons = Query(
            std::string("INSERT INTO beacons SELECT k.id, b.time, b.layout, b.mode, "
                        "b.ascii_header, b.v0, b.v1, b.v2, b.v3, b.v4, b.v5, b.v6, b.v7, b.v8, "
                        "b.v9, b.v10, b.v11, b.v12, b.v13 FROM stage_beacons b JOIN ") +
                firsts + " k ON k.seq = b.seq",
            {});
        stored_.beacons += std::strtoull(Pq().cmdTuples(beacons.Get()), nullptr, 10);
        Result samples = Query(
            std::string("INSERT INTO samples SELECT k.id, x.sample, x.time, x.subtype, "
                        "x.channel, x.raw, x.value, x.text FROM stage_samples x JOIN ") +
                firsts + " k ON k.seq = x.seq",
            {});
        stored_.samples += std::strtoull(Pq().cmdTuples(samples.Get()), nullptr, 10);
    }

    void CommitPart() override {
        Finalize();
        Exec("COMMIT");
        inLog_ = false;
    }

    void ResumeLog() override {
        Exec("BEGIN");
        try {
            LockImports();
        } catch (...) {
            Result(Pq().exec(conn_, "ROLLBACK"));
            throw;
        }
        inLog_ = true;
        partStart_ = stored_;
    }

    void SetLockWait(std::chrono::milliseconds wait) override { lockWait_ = wait; }

    void SetLogHash(const std::string& contentHash) override {
        Query("UPDATE logs SET content_hash = $1 WHERE id = $2 AND NOT EXISTS (SELECT 1 FROM logs "
              "WHERE station_id = $3 AND content_hash = $1)",
              {contentHash, std::to_string(logId_), std::to_string(stationId_)});
    }

    LogStored CommitLog() override {
        Finalize();
        Exec("COMMIT");
        inLog_ = false;
        return stored_;
    }

    void RollbackLog() override {
        if (!inLog_) return;
        inLog_ = false;
        stored_ = partStart_;
        Exec("ROLLBACK");
    }

    std::vector<ChannelSummary> Channels() override {
        std::vector<ChannelSummary> out;
        Result channels = Query(std::string(kChannelsSql), {});
        for (int r = 0; r < channels.Rows(); ++r) out.push_back(ChannelFromRow(RowOf{channels, r}));
        Result beacons = Query(BeaconRangeSql(), {});
        Result last = Query(LastBeaconSql(), {});
        if (beacons.Int(0, 0) > 0 && last.Rows() > 0)
            AppendBeaconSummaries(
                out, [&](int col) { return beacons.Real(0, col); },
                [&](int i) { return last.Real(0, i); });
        return out;
    }

    bool HasChannel(std::int32_t channel) override {
        return Query("SELECT 1 FROM samples WHERE channel = $1 LIMIT 1", {std::to_string(channel)})
                   .Rows() > 0;
    }

    void Series(const SeriesQuery& query,
                const std::function<void(const SeriesPoint&)>& point) override {
        SeriesName name;
        const std::string sql = SeriesSql(SqlDialect::Postgres, query, name);
        std::vector<std::string> params{std::to_string(query.from.value_or(0)),
                                        std::to_string(query.to.value_or(UINT32_MAX))};
        if (query.station) params.push_back(*query.station);
        if (name.channel) params.push_back(std::to_string(*name.channel));
        EachRow(sql, params, [&point](const Result& rows, int r) {
            SeriesPoint p;
            p.time = static_cast<std::uint32_t>(rows.Int(r, 0));
            if (!rows.IsNull(r, 1)) p.raw = rows.Int(r, 1);
            if (!rows.IsNull(r, 2)) p.value = rows.Real(r, 2);
            if (!rows.IsNull(r, 3)) p.text = rows.Text(r, 3);
            point(p);
        });
    }

    // Hands each row of a query to `row` through a cursor, which keeps memory flat however
    // many rows there are.
    template <typename Row>
    void EachRow(const std::string& sql, const std::vector<std::string>& params, Row row) {
        Exec("BEGIN");
        try {
            Query("DECLARE rows NO SCROLL CURSOR FOR " + sql, params);
            for (;;) {
                Result rows = Query("FETCH 10000 FROM rows", {});
                if (rows.Rows() == 0) break;
                for (int r = 0; r < rows.Rows(); ++r) row(rows, r);
            }
            Exec("COMMIT");
        } catch (...) {
            Result(Pq().exec(conn_, "ROLLBACK"));
            throw;
        }
    }

    std::vector<PassSummary> Passes() override {
        Result passes = Query(std::string(kPassesSql), {});
        std::vector<PassSummary> out;
        for (int r = 0; r < passes.Rows(); ++r) out.push_back(PassFromRow(RowOf{passes, r}));
        return out;
    }

    void Beacons(int prefix, const std::function<void(const ArchivedBeacon&)>& beacon) override {
        std::string bytes;
        EachRow(BeaconRowsSql(SqlDialect::Postgres, prefix), {}, [&](const Result& rows, int r) {
            bytes = BytesFromHex(rows.Text(r, 3));
            beacon(ArchivedBeacon{rows.Text(r, 0), static_cast<std::uint32_t>(rows.Int(r, 1)),
                                  rows.Int(r, 2), bytes});
        });
    }

    std::vector<std::pair<std::string, std::uint64_t>> TableRows() override {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const ArchiveTable& t : kArchiveTables)
            out.emplace_back(std::string(t.name),
                             static_cast<std::uint64_t>(
                                 Query("SELECT count(*) FROM " + std::string(t.name), {}).Int(0, 0)));
        return out;
    }

    std::string ContentDigest() override {
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (const ArchiveTable& t : kArchiveTables) {
            h = FoldDigest(h, t.name);
            Result rows = Query(DigestRowsSql(t), {});
            for (int r = 0; r < rows.Rows(); ++r)
                for (int c = 0; c < rows.Columns(); ++c) h = FoldDigest(h, rows.Text(r, c));
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        return hex;
    }

  private:
    // The connection string as it may be shown: never with a password.
    static std::string Describe(const std::string& conninfo) {
        char* error = nullptr;
        PQconninfoOption* options = Pq().conninfoParse(conninfo.c_str(), &error);
        if (options == nullptr) {
            // libpq's reason quotes the text, password and all: ours shows none of it.
            Pq().freemem(error);
            throw ArchiveError("the PostgreSQL location",
                               "does not parse as a libpq URI or key=value string (a % in a URI "
                               "is written %25, a value with blanks is quoted); it is not shown, "
                               "as it may hold a password");
        }
        std::string user, host, port, db;
        bool password = false;
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            if (o->val == nullptr) continue;
            const std::string k = o->keyword;
            if (k == "user") user = o->val;
            if (k == "host") host = o->val;
            if (k == "port") port = o->val;
            if (k == "dbname") db = o->val;
            if (k == "password" || k == "sslpassword") password = true;
        }
        Pq().conninfoFree(options);
        if (password)
            throw ArchiveError("postgresql://" + (user.empty() ? "" : user + "@") + host + "/" + db,
                               "a password on the command line can be read by every user of "
                               "this machine; put it in ~/.pgpass or PGPASSWORD instead");
        return "postgresql://" + (user.empty() ? "" : user + "@") + host +
               (port.empty() ? "" : ":" + port) + "/" + db;
    }

    [[noreturn]] void Fail() {
        std::string reason = Pq().errorMessage(conn_);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        if (Pq().status(conn_) != CONNECTION_OK) reason += " (the connection to the server is lost)";
        throw ArchiveError(location_, reason);
    }

    void Exec(const std::string& sql) {
        Result r(Pq().exec(conn_, sql.c_str()));
        const auto status = Pq().resultStatus(r.Get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail();
    }

    Result Query(const std::string& sql, const std::vector<std::string>& params) {
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        Result r(Pq().execParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
        const auto status = Pq().resultStatus(r.Get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail();
        return r;
    }

    void Copy(const std::string& sql, const std::string& data) {
        {
            Result start(Pq().exec(conn_, sql.c_str()));
            if (Pq().resultStatus(start.Get()) != PGRES_COPY_IN) Fail();
        }
        if (Pq().putCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1 ||
            Pq().putCopyEnd(conn_, nullptr) != 1)
            Fail();
        Result end(Pq().getResult(conn_));
        if (Pq().resultStatus(end.Get()) != PGRES_COMMAND_OK) Fail();
        while (PGresult* more = Pq().getResult(conn_)) Pq().clear(more);
    }

    void Prepare(ArchiveAccess access) {
        Exec("BEGIN");
        try {
            // One process makes the tables; the others wait and find them.
            Query("SELECT pg_advisory_xact_lock($1)", {std::to_string(kImportLock + 1)});
            Result exists = Query("SELECT to_regclass('schema_version') IS NOT NULL, (SELECT "
                                  "count(*) FROM pg_tables WHERE schemaname = current_schema())",
                                  {});
            const bool versioned = exists.Text(0, 0) == "t";
            if (!versioned && exists.Int(0, 1) > 0)
                throw ArchiveError(location_,
                                   "holds tables, but is not an archive of this program");
            if (!versioned) {
                if (access == ArchiveAccess::Read)
                    throw ArchiveError(location_, "holds no archive yet; import a log first");
                Exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
                Exec(std::string(kSchemaV1Postgres));
                Exec("INSERT INTO schema_version VALUES (1)");
                MigrateFrom(1);
            } else {
                const std::int64_t version =
                    Query("SELECT max(version) FROM schema_version", {}).Int(0, 0);
                if (version > kArchiveSchemaVersion)
                    throw ArchiveError(location_,
                                       "was written by a newer version of this program (schema " +
                                           std::to_string(version) + "; this one knows up to " +
                                           std::to_string(kArchiveSchemaVersion) +
                                           "); it is left as it is");
                if (version < 1) throw ArchiveError(location_, "has no valid schema version");
                // Queries read an older archive as it is; the next import brings it up to date.
                if (access == ArchiveAccess::Import) MigrateFrom(static_cast<int>(version));
            }
            Exec("COMMIT");
        } catch (...) {
            Result(Pq().exec(conn_, "ROLLBACK"));
            throw;
        }
    }

    // Inside a transaction.
    void MigrateFrom(int from) {
        if (from >= kArchiveSchemaVersion) return;
        for (int v = from; v < kArchiveSchemaVersion; ++v)
            Exec(std::string(kPostgresMigrations[static_cast<std::size_t>(v - 1)]));
        Exec("UPDATE schema_version SET version = " + std::to_string(kArchiveSchemaVersion));
    }

    // The lock that makes imports of one server take turns, inside the transaction.
    void LockImports() {
        const std::string lock = std::to_string(kImportLock);
        const auto start = std::chrono::steady_clock::now();
        const bool forever = lockWait_ == std::chrono::milliseconds::max();
        bool told = false;
        // Tried in steps, so that a long wait can be said and bounded.
        while (Query("SELECT pg_try_advisory_xact_lock($1)", {lock}).Text(0, 0) != "t") {
            const auto waited = std::chrono::steady_clock::now() - start;
            if (!forever && waited > lockWait_)
                throw ArchiveError(location_, "another station's import is writing it");
            WaitedFor(waited, told);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // The log's count of receptions and the station's passes around its times.
    void Finalize() {
        Query("UPDATE logs SET frames = $1 WHERE id = $2",
              {std::to_string(stored_.frames), std::to_string(logId_)});
        if (lo_ > hi_) return;
        const std::string station = std::to_string(stationId_);
        const std::string lo = std::to_string(std::int64_t{lo_} - kPassGapSeconds);
        const std::string hi = std::to_string(std::int64_t{hi_} + kPassGapSeconds);
        Result span = Query(std::string(kPassSpanSql), {station, lo, hi});
        std::int64_t from = lo_, to = hi_;
        if (!span.IsNull(0, 0)) {
            from = std::min(from, span.Int(0, 0));
            to = std::max(to, span.Int(0, 1));
        }
        Query(std::string(kPassDropSql), {station, lo, hi});
        Query(std::string(kPassRebuildSql),
              {station, std::to_string(from), std::to_string(to), std::to_string(kPassGapSeconds)});
    }

    std::string location_;
    PGconn* conn_ = nullptr;
    bool inLog_ = false;
    std::int64_t stationId_ = 0, logId_ = 0, importedAt_ = 0;
    std::uint32_t lo_ = UINT32_MAX, hi_ = 0;
    LogStored stored_, partStart_;
    std::chrono::milliseconds lockWait_ = std::chrono::milliseconds::max();
};

}  // namespace

std::unique_ptr<ArchiveStore> OpenPostgresArchive(const std::string& conninfo,
                                                  ArchiveAccess access) {
    return std::make_unique<PostgresArchive>(conninfo, access);
}

}  // namespace novarik
