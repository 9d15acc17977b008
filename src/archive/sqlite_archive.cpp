#include "archive/sqlite_archive.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive/schema.hpp"

namespace novarik {

namespace {

// Waits this long for another process's transaction before giving up.
constexpr int kBusyTimeoutMs = 30000;

static_assert(kSqliteMigrations.size() + 1 == kArchiveSchemaVersion, "a step for every version");

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class Statement {
  public:
    Statement() = default;
    Statement(sqlite3* db, const std::string& sql, const std::string& where)
        : Statement(db, std::string_view(sql), where) {}
    Statement(sqlite3* db, const char* sql, const std::string& where)
        : Statement(db, std::string_view(sql), where) {}
    Statement(sqlite3* db, std::string_view sql, const std::string& where) : db_(db) {
        if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
            throw ArchiveError(where, sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept {
        std::swap(db_, o.db_);
        std::swap(stmt_, o.stmt_);
        return *this;
    }

    Statement& Bind(int i, std::int64_t v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& Bind(int i, double v) {
        sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    Statement& Bind(int i, std::string_view v) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindBlob(int i, std::string_view v) {
        sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    // True while a row is there; throws on failure.
    bool Step(const std::string& where) {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        const std::string message = sqlite3_errmsg(db_);
        sqlite3_reset(stmt_);
        throw ArchiveError(where, message);
    }
    void Run(const std::string& where) {
        while (Step(where)) {
        }
        Reset();
    }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    double Real(int col) const { return sqlite3_column_double(stmt_, col); }
    int Columns() const { return sqlite3_column_count(stmt_); }
    bool Prepared() const { return stmt_ != nullptr; }
    bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    std::string_view Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p == nullptr ? std::string_view{}
                            : std::string_view(p, static_cast<std::size_t>(
                                                      sqlite3_column_bytes(stmt_, col)));
    }

  private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// Makes the folders of path that are missing.
void MakeParents(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            throw ArchiveError(dir, std::strerror(errno));
    }
}

// How a query opens the archive without leaving anything behind. Where it may write the file
// and its folder, it opens it as an importer would (the write-ahead log's files come and go
// as usual) but changes nothing. Otherwise it must not make the -wal and -shm files: they
// would take the archive's own permissions, and an importer could no longer use them. While
// they exist (an importer is at work) it reads through them; when they do not, no importer is
// at work and the file is read as it stands.
std::string ReadOnlyName(const std::string& path, int& flags) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (::access(path.c_str(), R_OK | W_OK) == 0 && ::access(dir.c_str(), W_OK) == 0) {
        flags |= SQLITE_OPEN_READWRITE;
        return path;
    }
    flags |= SQLITE_OPEN_READONLY;
    if (::access((path + "-wal").c_str(), F_OK) == 0) return path;
    flags |= SQLITE_OPEN_URI;
    std::string uri = "file:";
    for (unsigned char c : path) {
        const bool plain = std::isalnum(c) || std::strchr("/-._~", c) != nullptr;
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        uri += plain ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return uri + "?immutable=1";
}

class SqliteArchive final : public ArchiveStore {
  public:
    SqliteArchive(const std::string& path, ArchiveAccess access, bool makeFolders) : path_(path) {
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        if (!exists && access == ArchiveAccess::Read)
            throw ArchiveError(path, "there is no archive here yet; import a log first "
                                     "(novarik-cli import LOG)");
        if (exists && !S_ISREG(st.st_mode))
            throw ArchiveError(path, "is not a regular file, so not an archive");
        if (!exists && makeFolders) MakeParents(path);
        std::string name = path;
        int flags = SQLITE_OPEN_NOMUTEX;
        if (access == ArchiveAccess::Import) {
            flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        } else {
            name = ReadOnlyName(path, flags);
        }
        if (sqlite3_open_v2(name.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string reason = db_ ? sqlite3_errmsg(db_) : "cannot be opened";
            sqlite3_close(db_);
            db_ = nullptr;
            throw ArchiveError(path, reason);
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        // A log's transaction touches index pages all over: keep them in memory until it ends.
        sqlite3_exec(db_, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr);
        // Queries read the file through the page cache, without copying every page (an import
        // would keep every page it touched mapped). They change nothing.
        if (access == ArchiveAccess::Read) {
            sqlite3_exec(db_, "PRAGMA mmap_size = 1073741824", nullptr, nullptr, nullptr);
            sqlite3_exec(db_, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
        }
        try {
            Prepare(access, exists && st.st_size > 0);
        } catch (...) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }

    ~SqliteArchive() override {
        if (inLog_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (Statement* st : {&insertFrame_, &findFrame_, &insertReception_, &insertBeacon_,
                              &insertSample_})
            *st = Statement();
        sqlite3_close(db_);
    }

    const std::string& Location() const override { return path_; }

    bool HasLog(const LogIdentity& log) override {
        Statement known(db_,
                        "SELECT 1 FROM logs l JOIN stations s ON s.id = l.station_id WHERE "
                        "s.call = ? AND l.content_hash = ?",
                        path_);
        known.Bind(1, log.station).Bind(2, log.contentHash);
        return known.Step(path_);
    }

    bool BeginLog(const LogIdentity& log) override {
        BeginImmediate();
        try {
            stationId_ = StationId(log.station);
            Statement known(db_, "SELECT 1 FROM logs WHERE station_id = ? AND content_hash = ?",
                            path_);
            known.Bind(1, stationId_).Bind(2, log.contentHash);
            if (known.Step(path_)) {
                Exec("ROLLBACK");
                return false;
            }
            importedAt_ = Now();
            Statement insert(db_,
                             "INSERT INTO logs (station_id, content_hash, path, size, imported_at)"
                             " VALUES (?, ?, ?, ?, ?)",
                             path_);
            insert.Bind(1, stationId_)
                .Bind(2, log.contentHash)
                .Bind(3, ArchivedPath(log.path))
                .Bind(4, static_cast<std::int64_t>(log.size))
                .Bind(5, importedAt_);
            insert.Run(path_);
            logId_ = sqlite3_last_insert_rowid(db_);
        } catch (...) {
            Exec("ROLLBACK");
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
        for (FrameRow& f : frames) StoreFrame(f);
    }

    void CommitPart() override {
        Finalize();
        Exec("COMMIT");
        inLog_ = false;
    }

    void ResumeLog() override {
        BeginImmediate();
        inLog_ = true;
        partStart_ = stored_;
    }

    void SetLockWait(std::chrono::milliseconds wait) override { lockWait_ = wait; }

    void SetLogHash(const std::string& contentHash) override {
        // Another log of the station with these bytes keeps its hash; this one keeps its own.
        Statement update(db_,
                         "UPDATE logs SET content_hash = ?1 WHERE id = ?2 AND NOT EXISTS (SELECT "
                         "1 FROM logs WHERE station_id = ?3 AND content_hash = ?1)",
                         path_);
        update.Bind(1, contentHash).Bind(2, logId_).Bind(3, stationId_);
        update.Run(path_);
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
        Statement channels(db_, SqlFor(SqlDialect::Sqlite, kChannelsSql), path_);
        while (channels.Step(path_)) out.push_back(ChannelFromRow(channels));
        Statement beacons(db_, BeaconRangeSql(), path_);
        Statement lastBeacon(db_, LastBeaconSql(), path_);
        if (beacons.Step(path_) && beacons.Int(0) > 0 && lastBeacon.Step(path_))
            AppendBeaconSummaries(
                out, [&](int col) { return beacons.Real(col); },
                [&](int i) { return lastBeacon.Real(i); });
        return out;
    }

    bool HasChannel(std::int32_t channel) override {
        Statement any(db_, "SELECT 1 FROM samples WHERE channel = ? LIMIT 1", path_);
        any.Bind(1, std::int64_t{channel});
        return any.Step(path_);
    }

    void Series(const SeriesQuery& query,
                const std::function<void(const SeriesPoint&)>& point) override {
        SeriesName name;
        Statement series(db_, SeriesSql(SqlDialect::Sqlite, query, name), path_);
        series.Bind(1, static_cast<std::int64_t>(query.from.value_or(0)))
            .Bind(2, static_cast<std::int64_t>(query.to.value_or(UINT32_MAX)));
        if (query.station) series.Bind(3, *query.station);
        if (name.channel) series.Bind(query.station ? 4 : 3, static_cast<std::int64_t>(*name.channel));
        while (series.Step(path_)) {
            SeriesPoint p;
            p.time = static_cast<std::uint32_t>(series.Int(0));
            if (!series.IsNull(1)) p.raw = series.Int(1);
            if (!series.IsNull(2)) p.value = series.Real(2);
            p.text = series.Text(3);
            point(p);
        }
    }

    std::vector<PassSummary> Passes() override {
        Statement passes(db_, SqlFor(SqlDialect::Sqlite, kPassesSql), path_);
        std::vector<PassSummary> out;
        while (passes.Step(path_)) out.push_back(PassFromRow(passes));
        return out;
    }

    void Beacons(int prefix, const std::function<void(const ArchivedBeacon&)>& beacon) override {
        Statement rows(db_, BeaconRowsSql(SqlDialect::Sqlite, prefix), path_);
        std::string bytes;
        while (rows.Step(path_)) {
            bytes = BytesFromHex(rows.Text(3));
            beacon(ArchivedBeacon{rows.Text(0), static_cast<std::uint32_t>(rows.Int(1)),
                                  rows.Int(2), bytes});
        }
    }

    std::vector<std::pair<std::string, std::uint64_t>> TableRows() override {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const ArchiveTable& t : kArchiveTables) {
            Statement count(db_, "SELECT count(*) FROM " + std::string(t.name), path_);
            count.Step(path_);
            out.emplace_back(std::string(t.name), static_cast<std::uint64_t>(count.Int(0)));
        }
        return out;
    }

    std::string ContentDigest() override {
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (const ArchiveTable& t : kArchiveTables) {
            h = FoldDigest(h, t.name);
            Statement rows(db_, DigestRowsSql(t), path_);
            while (rows.Step(path_)) {
                for (int c = 0; c < rows.Columns(); ++c) h = FoldDigest(h, rows.Text(c));
            }
        }
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
        return hex;
    }

  private:
    void Exec(const char* sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string reason = error ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw ArchiveError(path_, reason);
        }
    }

    // A write transaction, waiting for another importer's to end.
    void BeginImmediate() {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + lockWait_;
        bool told = false;
        // The wait is ours, in short steps, so that it ends when lockWait_ says.
        sqlite3_busy_timeout(db_, 0);
        for (;;) {
            const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) break;
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() > deadline) {
                const std::string reason =
                    rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                        ? "another program is writing it (waited " +
                              std::to_string(lockWait_.count() / 1000.0).substr(0, 4) + " s)"
                        : sqlite3_errmsg(db_);
                sqlite3_busy_timeout(db_, kBusyTimeoutMs);
                throw ArchiveError(path_, reason);
            }
            WaitedFor(std::chrono::steady_clock::now() - start, told);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    }

    void Prepare(ArchiveAccess access, bool hasContent) {
        // Reading the catalogue tells an archive from any other file, and changes nothing.
        int tables = 0;
        bool versioned = false;
        try {
            Statement catalogue(db_, "SELECT name FROM sqlite_master WHERE type = 'table'",
                                path_);
            while (catalogue.Step(path_)) {
                ++tables;
                versioned = versioned || catalogue.Text(0) == "schema_version";
            }
        } catch (const ArchiveError& e) {
            if (sqlite3_errcode(db_) == SQLITE_NOTADB)
                throw ArchiveError(path_, "is not an archive (" + e.Reason() + ")");
            throw ArchiveError(path_, "cannot be read (" + e.Reason() + ")");
        }
        if (tables > 0 && !versioned)
            throw ArchiveError(path_, "is an SQLite database, but not an archive of this program");
        if (tables == 0) {
            if (access == ArchiveAccess::Read)
                throw ArchiveError(path_, hasContent ? "is not an archive"
                                                     : "holds no archive yet; import a log first");
            Create();
            return;
        }
        std::int64_t version = 0;
        {
            Statement v(db_, "SELECT max(version) FROM schema_version", path_);
            if (v.Step(path_)) version = v.Int(0);
        }
        if (version > kArchiveSchemaVersion)
            throw ArchiveError(path_, "was written by a newer version of this program (schema " +
                                          std::to_string(version) + "; this one knows up to " +
                                          std::to_string(kArchiveSchemaVersion) +
                                          "); it is left as it is");
        if (version < 1) throw ArchiveError(path_, "has no valid schema version");
        // Queries read an older archive as it is (its tables answer them alike); the next
        // import brings it up to date.
        if (access == ArchiveAccess::Read) return;
        if (version < kArchiveSchemaVersion) Migrate(static_cast<int>(version));
        Exec("PRAGMA journal_mode = WAL");
        Exec("PRAGMA synchronous = NORMAL");
    }

    void Create() {
        // WAL lets a window read while an import writes.
        Exec("PRAGMA journal_mode = WAL");
        Exec("PRAGMA synchronous = NORMAL");
        BeginImmediate();
        try {
            // Another process may have made it meanwhile.
            Statement check(db_,
                            "SELECT 1 FROM sqlite_master WHERE name = 'schema_version'", path_);
            if (!check.Step(path_)) {
                Exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
                Exec(std::string(kSchemaV1Sqlite).c_str());
                Exec("INSERT INTO schema_version VALUES (1)");
                MigrateFrom(1);
            }
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void Migrate(int from) {
        BeginImmediate();
        try {
            // Another importer may have brought it up to date meanwhile.
            Statement v(db_, "SELECT max(version) FROM schema_version", path_);
            if (v.Step(path_) && v.Int(0) < kArchiveSchemaVersion) {
                from = static_cast<int>(v.Int(0));
                v.Reset();
                MigrateFrom(from);
            }
            Exec("COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Inside a transaction.
    void MigrateFrom(int from) {
        for (int v = from; v < kArchiveSchemaVersion; ++v)
            Exec(std::string(kSqliteMigrations[static_cast<std::size_t>(v - 1)]).c_str());
        Exec(("UPDATE schema_version SET version = " + std::to_string(kArchiveSchemaVersion))
                 .c_str());
    }

    std::int64_t StationId(const std::string& call) {
        Statement insert(db_, "INSERT INTO stations (call) VALUES (?) ON CONFLICT DO NOTHING",
                         path_);
        insert.Bind(1, call);
        insert.Run(path_);
        Statement find(db_, "SELECT id FROM stations WHERE call = ?", path_);
        find.Bind(1, call);
        if (!find.Step(path_)) throw ArchiveError(path_, "station could not be stored");
        return find.Int(0);
    }

    // The import's statements are prepared once, on first use.
    Statement& Cached(Statement& s, std::string_view sql) {
        if (!s.Prepared()) s = Statement(db_, sql, path_);
        return s;
    }

    void StoreFrame(const FrameRow& f) {
        Statement& insertFrame = Cached(
            insertFrame_,
            "INSERT INTO frames (digest, bytes, length, time, beacon, samples) VALUES (?, ?, ?, ?, "
            "?, ?) ON CONFLICT (digest) DO NOTHING");
        const std::string digest = FrameDigest(f.bytes);
        insertFrame.BindBlob(1, digest).BindBlob(2, f.bytes).Bind(3, f.length);
        if (f.time)
            insertFrame.Bind(4, static_cast<std::int64_t>(*f.time));
        else
            insertFrame.BindNull(4);
        insertFrame.Bind(5, std::int64_t{f.beacon ? 1 : 0})
            .Bind(6, static_cast<std::int64_t>(f.samples.size()));
        insertFrame.Run(path_);
        const bool isNew = sqlite3_changes(db_) == 1;
        std::int64_t frameId;
        if (isNew) {
            frameId = sqlite3_last_insert_rowid(db_);
        } else {
            Statement& find = Cached(findFrame_, "SELECT id FROM frames WHERE digest = ?");
            find.BindBlob(1, digest);
            if (!find.Step(path_)) throw ArchiveError(path_, "a stored frame went missing");
            frameId = find.Int(0);
            find.Reset();
        }

        Statement& reception =
            Cached(insertReception_,
                   "INSERT INTO receptions (frame_id, log_id, station_id, log_offset, time, "
                   "first_heard, imported_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING");
        reception.Bind(1, frameId)
            .Bind(2, logId_)
            .Bind(3, stationId_)
            .Bind(4, static_cast<std::int64_t>(f.offset));
        if (f.time)
            reception.Bind(5, static_cast<std::int64_t>(*f.time));
        else
            reception.BindNull(5);
        reception.Bind(6, std::int64_t{isNew ? 1 : 0}).Bind(7, importedAt_);
        reception.Run(path_);
        // This station had the frame already: nothing more of it is stored.
        if (sqlite3_changes(db_) == 0) return;
        ++stored_.frames;
        if (f.time) {
            lo_ = std::min(lo_, *f.time);
            hi_ = std::max(hi_, *f.time);
        }
        if (!isNew) return;
        ++stored_.newFrames;

        if (f.beacon) {
            if (!insertBeacon_.Prepared()) {
                std::string sql = "INSERT INTO beacons (frame_id, time, layout, mode, ascii_header";
                for (const BeaconField& field : kBeaconFields) sql.append(", ").append(field.name);
                sql += ") VALUES (?, ?, ?, ?, ?";
                for (std::size_t i = 0; i < kBeaconFields.size(); ++i) sql += ", ?";
                sql += ")";
                insertBeacon_ = Statement(db_, sql, path_);
            }
            Statement& beacon = insertBeacon_;
            const BeaconRow& b = *f.beacon;
            beacon.Bind(1, frameId)
                .Bind(2, static_cast<std::int64_t>(b.time))
                .Bind(3, std::int64_t{b.layout})
                .Bind(4, std::int64_t{b.mode})
                .BindBlob(5, b.characters);
            for (std::size_t i = 0; i < kBeaconFields.size(); ++i) {
                const int col = 6 + static_cast<int>(i);
                if (kBeaconFields[i].integer)
                    beacon.Bind(col, static_cast<std::int64_t>(b.values[i]));
                else
                    beacon.Bind(col, b.values[i]);
            }
            beacon.Run(path_);
            ++stored_.beacons;
        }
        Statement& sample =
            Cached(insertSample_,
                   "INSERT INTO samples (frame_id, seq, time, subtype, channel, raw, value, "
                   "text) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        std::int64_t seq = 0;
        for (const SampleRow& s : f.samples) {
            sample.Bind(1, frameId)
                .Bind(2, seq++)
                .Bind(3, static_cast<std::int64_t>(s.time))
                .Bind(4, std::int64_t{s.subtype})
                .Bind(5, std::int64_t{s.channel});
            if (s.number) {
                sample.Bind(6, s.raw).Bind(7, s.value).BindNull(8);
            } else {
                sample.BindNull(6).BindNull(7).Bind(8, s.text);
            }
            sample.Run(path_);
            ++stored_.samples;
        }
    }

    // The log's count of receptions and the station's passes around its times.
    void Finalize() {
        Statement count(db_, "UPDATE logs SET frames = ? WHERE id = ?", path_);
        count.Bind(1, static_cast<std::int64_t>(stored_.frames)).Bind(2, logId_);
        count.Run(path_);
        if (lo_ <= hi_) UpdatePasses();
    }

    // The station's passes around the times of this log, made anew from its receptions.
    void UpdatePasses() {
        const std::int64_t lo = lo_, hi = hi_;
        Statement span(db_, SqlFor(SqlDialect::Sqlite, kPassSpanSql), path_);
        span.Bind(1, stationId_).Bind(2, lo - kPassGapSeconds).Bind(3, hi + kPassGapSeconds);
        std::int64_t from = lo, to = hi;
        if (span.Step(path_) && !span.IsNull(0)) {
            from = std::min(from, span.Int(0));
            to = std::max(to, span.Int(1));
        }
        Statement drop(db_, SqlFor(SqlDialect::Sqlite, kPassDropSql), path_);
        drop.Bind(1, stationId_).Bind(2, lo - kPassGapSeconds).Bind(3, hi + kPassGapSeconds);
        drop.Run(path_);
        // The rule of kPassRebuildSql, walked along the index: SQLite's window functions would
        // hold every time of the span in memory (44 MB and a fifth of the import for 2,000
        // passes in one log). A test holds the two backends to the same passes.
        Statement times(db_,
                        "SELECT DISTINCT time FROM receptions WHERE station_id = ?1 AND time "
                        "BETWEEN ?2 AND ?3 ORDER BY time",
                        path_);
        times.Bind(1, stationId_).Bind(2, from).Bind(3, to);
        Statement add(db_, "INSERT INTO passes (station_id, start_time, end_time) VALUES (?, ?, ?)",
                      path_);
        std::int64_t start = -1, end = -1;
        auto flush = [&] {
            if (start < 0) return;
            add.Bind(1, stationId_).Bind(2, start).Bind(3, end);
            add.Run(path_);
        };
        while (times.Step(path_)) {
            const std::int64_t t = times.Int(0);
            if (start >= 0 && t - end > kPassGapSeconds) {
                flush();
                start = -1;
            }
            if (start < 0) start = t;
            end = t;
        }
        flush();
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    bool inLog_ = false;
    std::int64_t stationId_ = 0, logId_ = 0, importedAt_ = 0;
    std::uint32_t lo_ = UINT32_MAX, hi_ = 0;
    LogStored stored_, partStart_;
    std::chrono::milliseconds lockWait_{kBusyTimeoutMs};
    Statement insertFrame_, findFrame_, insertReception_, insertBeacon_, insertSample_;
};

}  // namespace

std::unique_ptr<ArchiveStore> OpenSqliteArchive(const std::string& path, ArchiveAccess access,
                                                bool makeFolders) {
    // Counting every allocation under a lock costs an import a tenth of its time.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return std::make_unique<SqliteArchive>(path, access, makeFolders);
}

}  // namespace novarik
