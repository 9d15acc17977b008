// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/sqlite_archive.hpp"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "archive/sql_connection.hpp"

namespace novarik {

namespace {

// Waits this long for another process's transaction before giving up.
constexpr int kBusyTimeoutMs = 30000;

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
    // Kept: the bytes outlive the statement's run (the import's rows), so SQLite need not copy
    // them.
    enum class Bytes { Copied, Kept };
    Statement& Bind(int i, std::string_view v, Bytes bytes = Bytes::Copied) {
        sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), Destructor(bytes));
        return *this;
    }
    Statement& BindBlob(int i, std::string_view v, Bytes bytes = Bytes::Copied) {
        sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), Destructor(bytes));
        return *this;
    }
    Statement& BindNull(int i) {
        sqlite3_bind_null(stmt_, i);
        return *this;
    }
    template <typename Integer>
    Statement& Bind(int i, const std::optional<Integer>& v) {
        return v ? Bind(i, static_cast<std::int64_t>(*v)) : BindNull(i);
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
    // Every use of a statement binds all of its parameters, so they are not cleared.
    void Run(const std::string& where) {
        while (Step(where)) {
        }
        sqlite3_reset(stmt_);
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
    static sqlite3_destructor_type Destructor(Bytes bytes) {
        return bytes == Bytes::Kept ? SQLITE_STATIC : SQLITE_TRANSIENT;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// "INSERT INTO t (a, b) VALUES (?, ?), (?, ?)...": `rows` rows of `columns` parameters, then
// `rest`.
std::string InsertRowsSql(std::string_view insert, int columns, int rows, std::string_view rest) {
    std::string row = "(?";
    for (int c = 1; c < columns; ++c) row += ", ?";
    row += ")";
    std::string sql(insert);
    for (int r = 0; r < rows; ++r) sql += (r == 0 ? "" : ", ") + row;
    return sql + std::string(rest);
}

// One table's rows stored many to a statement, which saves most of what a statement of one
// row costs beyond the row itself.
class RowsAtOnce {
  public:
    // Statements of 64, 8 and 1 rows: a short log's few rows go mostly by eight.
    static constexpr std::array<int, 3> kRows = {64, 8, 1};

    // insert: "INSERT INTO t (a, b) VALUES "; rest: what follows the rows. bind(statement,
    // the parameter before the row's first, i) binds row i of count.
    template <typename Bind>
    void Store(sqlite3* db, const std::string& where, std::string_view insert, int columns,
               std::string_view rest, std::size_t count, Bind bind) {
        if (count == 0) return;
        if (!statements_.back().Prepared())
            for (std::size_t k = 0; k < kRows.size(); ++k)
                statements_[k] =
                    Statement(db, InsertRowsSql(insert, columns, kRows[k], rest), where);
        std::size_t i = 0;
        for (std::size_t k = 0; k < kRows.size(); ++k) {
            const auto rows = static_cast<std::size_t>(kRows[k]);
            for (; count - i >= rows; i += rows) {
                for (std::size_t r = 0; r < rows; ++r)
                    bind(statements_[k], static_cast<int>(r) * columns, i + r);
                statements_[k].Run(where);
            }
        }
    }

  private:
    std::array<Statement, kRows.size()> statements_;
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

// The rows of a statement, stepped as they are read.
class SqliteRows final : public SqlRows {
  public:
    SqliteRows(Statement statement, const std::string& where)
        : statement_(std::move(statement)), where_(where) {}
    bool Next() override { return statement_.Step(where_); }
    int Columns() const override { return statement_.Columns(); }
    bool IsNull(int col) const override { return statement_.IsNull(col); }
    std::int64_t Int(int col) const override { return statement_.Int(col); }
    double Real(int col) const override { return statement_.Real(col); }
    std::string_view Text(int col) const override { return statement_.Text(col); }

  private:
    Statement statement_;
    const std::string& where_;
};

class SqliteConnection final : public SqlConnection {
  public:
    SqliteConnection(const std::string& path, ArchiveAccess access, bool makeFolders)
        : path_(path), writing_(access == ArchiveAccess::Import) {
        struct stat st {};
        const bool exists = ::stat(path.c_str(), &st) == 0;
        // A folder that is not there is said as such, not as SQLite's "unable to open".
        if (!exists && !makeFolders) {
            std::string folder = std::filesystem::path(path).parent_path().string();
            if (folder.empty()) folder = ".";
            struct stat dir {};
            if (::stat(folder.c_str(), &dir) != 0)
                throw ArchiveError(path, "its folder " + folder +
                                             " does not exist (--archive makes no folders)");
            if (!S_ISDIR(dir.st_mode)) throw ArchiveError(path, folder + " is not a folder");
        }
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
    }

    ~SqliteConnection() override {
        if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (Statement* st : {&insertFrame_, &insertFrames_, &largestFrame_, &findFrame_})
            *st = Statement();
        for (RowsAtOnce* st : {&insertReceptions_, &insertBeacons_, &insertSamples_}) *st = {};
        runs_.clear();
        sqlite3_close(db_);
        for (const auto& [name, fd] : claims_) ::close(fd);
    }

    const std::string& Location() const override { return path_; }
    SqlDialect Dialect() const override { return SqlDialect::Sqlite; }

    void Execute(std::string_view sql) override {
        char* error = nullptr;
        if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string reason = error ? error : sqlite3_errmsg(db_);
            sqlite3_free(error);
            throw ArchiveError(path_, reason);
        }
    }

    std::uint64_t Run(std::string_view sql, const std::vector<SqlValue>& params) override {
        // A statement run again and again (many rows to a statement) is prepared once.
        const std::string text = SqlFor(SqlDialect::Sqlite, sql);
        auto found = runs_.find(text);
        if (found == runs_.end()) {
            if (runs_.size() >= kRunsKept) runs_.clear();
            found = runs_.emplace(text, Statement(db_, text, path_)).first;
        }
        Statement& statement = found->second;
        BindAll(statement, params);
        statement.Run(path_);
        return static_cast<std::uint64_t>(sqlite3_changes(db_));
    }

    std::unique_ptr<SqlRows> Query(std::string_view sql,
                                   const std::vector<SqlValue>& params) override {
        return std::make_unique<SqliteRows>(Prepared(sql, params), path_);
    }

    std::vector<std::string> Tables() override {
        std::vector<std::string> names;
        try {
            Statement catalogue(db_, "SELECT name FROM sqlite_master WHERE type = 'table'", path_);
            while (catalogue.Step(path_)) names.emplace_back(catalogue.Text(0));
        } catch (const ArchiveError& e) {
            if (sqlite3_errcode(db_) == SQLITE_NOTADB)
                throw ArchiveError(path_, "is not an archive (" + e.Reason() + ")");
            if (writing_) {
                // An archive is written beside itself too (its -wal and -shm files).
                std::string folder = std::filesystem::path(path_).parent_path().string();
                if (folder.empty()) folder = ".";
                struct statvfs fs {};
                if (::statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0)
                    throw ArchiveError(path_, "cannot be written: " + folder +
                                                  " is on a read-only file system");
                if (::access(path_.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK) != 0)
                    throw ArchiveError(path_, "cannot be written: no right to write it or its "
                                              "folder " + folder +
                                              " (queries need only read it)");
            }
            throw ArchiveError(path_, "cannot be read (" + e.Reason() + ")");
        }
        return names;
    }

    void PrepareForWriting() override {
        // WAL lets a window read while an import writes.
        Execute("PRAGMA journal_mode = WAL");
        Execute("PRAGMA synchronous = NORMAL");
    }

    void BeginWrite(
        WriteKind, std::chrono::milliseconds wait,
        const std::function<void(std::chrono::steady_clock::duration)>& waiting) override {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + wait;
        // The wait is ours, in short steps, so that it ends when `wait` says.
        sqlite3_busy_timeout(db_, 0);
        for (;;) {
            const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) break;
            if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) ||
                std::chrono::steady_clock::now() > deadline) {
                const std::string reason =
                    rc == SQLITE_BUSY || rc == SQLITE_LOCKED
                        ? "another program is writing it (waited " +
                              std::to_string(wait.count() / 1000.0).substr(0, 4) + " s)"
                        : sqlite3_errmsg(db_);
                sqlite3_busy_timeout(db_, kBusyTimeoutMs);
                throw ArchiveError(path_, reason);
            }
            waiting(std::chrono::steady_clock::now() - start);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        inTransaction_ = true;
    }

    void Commit() override {
        Execute("COMMIT");
        inTransaction_ = false;
    }

    void Rollback() noexcept override {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        inTransaction_ = false;
    }

    std::chrono::milliseconds DefaultLockWait() const override {
        return std::chrono::milliseconds(kBusyTimeoutMs);
    }

    // An abstract socket bound under the file's identity and the name: only one can be bound
    // on the machine, and the kernel unbinds it when its process ends, however it ends.
    bool TryClaim(std::string_view name) override {
        if (claims_.count(std::string(name))) return true;
        struct stat st {};
        if (::stat(path_.c_str(), &st) != 0)
            throw ArchiveError(path_, std::string("cannot be read: ") + std::strerror(errno));
        std::uint64_t h = 0xCBF29CE484222325ULL;
        for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
        char key[96];
        const int n = std::snprintf(key, sizeof key, "novarik-claim/%llx:%llx/%016llx",
                                    static_cast<unsigned long long>(st.st_dev),
                                    static_cast<unsigned long long>(st.st_ino),
                                    static_cast<unsigned long long>(h));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, key, static_cast<std::size_t>(n));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw ArchiveError(path_, std::string("socket: ") + std::strerror(errno));
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EADDRINUSE) return false;
            throw ArchiveError(path_, std::string("cannot claim: ") + std::strerror(error));
        }
        claims_.emplace(std::string(name), fd);
        return true;
    }
    void Unclaim(std::string_view name) noexcept override {
        const auto it = claims_.find(std::string(name));
        if (it == claims_.end()) return;
        ::close(it->second);
        claims_.erase(it);
    }

    void StoreFrames(std::vector<FrameRow>& frames, const LogKeys& keys,
                     LogStored& stored) override {
        receptions_.clear();
        beacons_.clear();
        samples_.clear();
        for (std::size_t i = 0; i < frames.size();) {
            const std::size_t n = frames.size() - i >= kFramesAtOnce ? kFramesAtOnce : 1;
            InsertFrames(std::span(frames.data() + i, n));
            for (std::size_t k = 0; k < n; ++k)
                StoreFrame(frames[i + k], ids_[k], isNew_[k], keys, stored);
            i += n;
        }
        StorePendingReceptions(keys);
        StorePendingBeacons(stored);
        StorePendingSamples(stored);
    }

    void Interrupt() noexcept override {
        interrupted_ = true;
        sqlite3_interrupt(db_);
    }

  private:
    // A statement with its parameters bound; $n is SQLite's ?n.
    Statement Prepared(std::string_view sql, const std::vector<SqlValue>& params) {
        if (interrupted_) throw ArchiveError(path_, "the program is stopping");
        Statement statement(db_, SqlFor(SqlDialect::Sqlite, sql), path_);
        BindAll(statement, params);
        return statement;
    }

    void BindAll(Statement& statement, const std::vector<SqlValue>& params) {
        int i = 1;
        for (const SqlValue& p : params) {
            std::visit(
                [&](const auto& v) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::nullptr_t>)
                        statement.BindNull(i);
                    else
                        statement.Bind(i, v);
                },
                p);
            ++i;
        }
    }

    // The import's statements are prepared once, on first use.
    Statement& Cached(Statement& s, std::string_view sql) {
        if (!s.Prepared()) s = Statement(db_, sql, path_);
        return s;
    }

    // A batch's receptions, beacons and samples of new frames wait for the batch's end, when
    // they are stored many rows to a statement.
    struct PendingReception {
        std::int64_t frame;
        const FrameRow* row;
    };
    struct PendingBeacon {
        std::int64_t frame;
        const BeaconRow* row;
    };
    struct PendingSample {
        std::int64_t frame, seq;
        const SampleRow* row;
    };

    // A batch's frames, 64 (or, for the batch's last few, one) to a statement. A statement
    // that stored them all gave them the ids after the largest before it, in order; otherwise
    // each is found by its digest, and is new when its id is above that largest and above the
    // last new one (a frame twice in the statement is stored once, by the first).
    void InsertFrames(std::span<const FrameRow> frames) {
        static constexpr std::string_view kInsert =
            "INSERT INTO frames (digest, bytes, length, time, beacon, samples, red, yellow) "
            "VALUES ";
        static constexpr std::string_view kRest = " ON CONFLICT (digest) DO NOTHING";
        constexpr int kColumns = 8;
        if (!insertFrames_.Prepared()) {
            insertFrames_ = Statement(
                db_, InsertRowsSql(kInsert, kColumns, static_cast<int>(kFramesAtOnce), kRest),
                path_);
            insertFrame_ = Statement(db_, InsertRowsSql(kInsert, kColumns, 1, kRest), path_);
        }
        Statement& st = frames.size() == kFramesAtOnce ? insertFrames_ : insertFrame_;
        Statement& largest = Cached(largestFrame_, "SELECT coalesce(max(id), 0) FROM frames");
        largest.Step(path_);
        const std::int64_t before = largest.Int(0);
        largest.Reset();
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const FrameRow& f = frames[k];
            digests_[k] = FrameDigest(f.bytes);
            const int at = static_cast<int>(k) * kColumns;
            st.BindBlob(at + 1, digests_[k], Statement::Bytes::Kept)
                .BindBlob(at + 2, f.bytes, Statement::Bytes::Kept)
                .Bind(at + 3, f.length)
                .Bind(at + 4, f.time)
                .Bind(at + 5, std::int64_t{f.beacon ? 1 : 0})
                .Bind(at + 6, static_cast<std::int64_t>(f.samples.size()))
                .Bind(at + 7, std::int64_t{f.red})
                .Bind(at + 8, std::int64_t{f.yellow});
        }
        st.Run(path_);
        const auto n = static_cast<std::int64_t>(frames.size());
        const bool allStored =
            sqlite3_changes(db_) == n && sqlite3_last_insert_rowid(db_) == before + n;
        std::int64_t lastNew = before;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            ids_[k] = allStored ? before + 1 + static_cast<std::int64_t>(k) : FrameId(digests_[k]);
            isNew_[k] = ids_[k] > lastNew;
            if (isNew_[k]) lastNew = ids_[k];
        }
    }

    std::int64_t FrameId(const std::string& digest) {
        Statement& find = Cached(findFrame_, "SELECT id FROM frames WHERE digest = ?");
        find.BindBlob(1, digest);
        if (!find.Step(path_)) throw ArchiveError(path_, "a stored frame went missing");
        const std::int64_t id = find.Int(0);
        find.Reset();
        return id;
    }

    void StoreFrame(FrameRow& f, std::int64_t frameId, bool isNew, const LogKeys& keys,
                    LogStored& stored) {
        const PendingReception reception{frameId, &f};
        f.id = frameId;
        f.newFrame = isNew;
        if (!isNew) {
            // The station may have it from earlier in this log: what waits is stored first.
            StorePendingReceptions(keys);
            StoreReceptions(std::span(&reception, 1), false, keys);
            // This station had the frame already: nothing more of it is stored.
            f.newReception = sqlite3_changes(db_) != 0;
            if (!f.newReception) return;
            ++stored.frames;
            return;
        }
        f.newReception = true;
        // A new frame's reception cannot be there yet.
        receptions_.push_back(reception);
        ++stored.frames;
        ++stored.newFrames;
        if (f.beacon) beacons_.push_back({frameId, &*f.beacon});
        std::int64_t seq = 0;
        for (const SampleRow& x : f.samples) samples_.push_back({frameId, seq++, &x});
    }

    void StorePendingReceptions(const LogKeys& keys) {
        StoreReceptions(receptions_, true, keys);
        receptions_.clear();
    }

    void StoreReceptions(std::span<const PendingReception> rows, bool firstHeard,
                         const LogKeys& keys) {
        insertReceptions_.Store(
            db_, path_,
            "INSERT INTO receptions (frame_id, log_id, station_id, log_offset, time, first_heard, "
            "imported_at, heard_at) VALUES ",
            8, " ON CONFLICT DO NOTHING", rows.size(), [&](Statement& st, int at, std::size_t i) {
                const FrameRow& f = *rows[i].row;
                st.Bind(at + 1, rows[i].frame)
                    .Bind(at + 2, keys.log)
                    .Bind(at + 3, keys.station)
                    .Bind(at + 4, static_cast<std::int64_t>(f.offset))
                    .Bind(at + 5, f.time)
                    .Bind(at + 6, std::int64_t{firstHeard ? 1 : 0})
                    .Bind(at + 7, keys.importedAt)
                    .Bind(at + 8, f.heardAt);
            });
    }

    void StorePendingBeacons(LogStored& stored) {
        static const std::string sql = BeaconInsertSql();
        static const std::string columns = sql.substr(0, sql.find(" VALUES ") + 8);
        constexpr int kFields = static_cast<int>(kBeaconFields.size());
        insertBeacons_.Store(db_, path_, columns, 5 + kFields + 2, "", beacons_.size(),
                             [this](Statement& st, int at, std::size_t i) {
                                 BindBeacon(st, at, beacons_[i].frame, *beacons_[i].row);
                             });
        stored.beacons += beacons_.size();
        beacons_.clear();
    }

    static void BindBeacon(Statement& st, int at, std::int64_t frame, const BeaconRow& b) {
        st.Bind(at + 1, frame)
            .Bind(at + 2, static_cast<std::int64_t>(b.time))
            .Bind(at + 3, std::int64_t{b.layout})
            .Bind(at + 4, std::int64_t{b.mode})
            .BindBlob(at + 5, b.characters, Statement::Bytes::Kept);
        at += 5;
        for (std::size_t k = 0; k < kBeaconFields.size(); ++k, ++at) {
            if (kBeaconFields[k].integer)
                st.Bind(at + 1, static_cast<std::int64_t>(b.values[k]));
            else
                st.Bind(at + 1, b.values[k]);
        }
        st.Bind(at + 1, std::int64_t{b.red}).Bind(at + 2, std::int64_t{b.yellow});
    }

    void StorePendingSamples(LogStored& stored) {
        insertSamples_.Store(
            db_, path_,
            "INSERT INTO samples (frame_id, seq, time, subtype, channel, raw, value, text, "
            "level) VALUES ",
            9, "", samples_.size(), [&](Statement& st, int at, std::size_t i) {
                const SampleRow& x = *samples_[i].row;
                st.Bind(at + 1, samples_[i].frame)
                    .Bind(at + 2, samples_[i].seq)
                    .Bind(at + 3, static_cast<std::int64_t>(x.time))
                    .Bind(at + 4, std::int64_t{x.subtype})
                    .Bind(at + 5, std::int64_t{x.channel});
                if (x.number)
                    st.Bind(at + 6, x.raw).Bind(at + 7, x.value).BindNull(at + 8);
                else
                    st.BindNull(at + 6).BindNull(at + 7).Bind(at + 8, x.text,
                                                              Statement::Bytes::Kept);
                st.Bind(at + 9, static_cast<std::int64_t>(x.level));
            });
        stored.samples += samples_.size();
        samples_.clear();
    }

    std::vector<PendingReception> receptions_;
    std::vector<PendingBeacon> beacons_;
    std::vector<PendingSample> samples_;
    RowsAtOnce insertReceptions_, insertBeacons_, insertSamples_;

    std::string path_;
    bool writing_ = false;
    std::map<std::string, int> claims_;  // name: its bound socket
    sqlite3* db_ = nullptr;
    std::atomic<bool> interrupted_{false};
    bool inTransaction_ = false;
    static constexpr std::size_t kFramesAtOnce = 64;
    std::array<std::string, kFramesAtOnce> digests_;
    std::array<std::int64_t, kFramesAtOnce> ids_{};
    std::array<bool, kFramesAtOnce> isNew_{};
    Statement insertFrame_, insertFrames_, largestFrame_, findFrame_;
    // Statements Run has prepared, by their text: a handful at most.
    static constexpr std::size_t kRunsKept = 64;
    std::unordered_map<std::string, Statement> runs_;
};

}  // namespace

std::unique_ptr<ArchiveStore> OpenSqliteArchive(const std::string& path, ArchiveAccess access,
                                                bool makeFolders) {
    // Counting every allocation under a lock costs an import a tenth of its time. A statement
    // of many rows keeps the pages it changes in case it fails half-way; written to a file
    // beyond 64 KiB, they tripled the import's writes. (Beyond 4 MiB SQLite fails to write
    // them at all: statements that change whole tables are written to keep none.)
    static std::once_flag configured;
    std::call_once(configured, [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 4 << 20);
    });
    return OpenSqlArchive(std::make_unique<SqliteConnection>(path, access, makeFolders), access);
}

}  // namespace novarik
