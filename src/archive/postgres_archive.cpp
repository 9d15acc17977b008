// SPDX-License-Identifier: GPL-3.0-or-later
#include "archive/postgres_archive.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "archive/run_time_library.hpp"
#include "archive/sql_connection.hpp"
#include "formatting/put_text.hpp"

namespace novarik {

namespace {

// Keeps an archive in PostgreSQL through libpq, whose functions are looked up at run time and
// called through one table of pointers. A write goes through BeginWrite, then StoreFrames for each
// batch, then Commit or Rollback; StoreFrames copies the batch into temporary tables and lets SQL
// sort new frames from known ones. Reads outside a write come through cursors, in a transaction
// that Query opens and the last cursor closed ends. These paths share the transaction flag, the
// cursor count and the staging flag, which must match what the server holds.
constexpr char kLibPq[] = "libpq.so.5";

// libpq, loaded when the first PostgreSQL archive is opened rather than with the program: it
// brings Kerberos, LDAP and TLS libraries that every run of the decoder would pay for at
// start-up. Filled once, then only read.
struct LibPq {
    // decltype only reads the header's declaration, so no member makes the program link against
    // libpq. A function added here needs a Load line in Pq() too: without one its pointer stays
    // null and the first call through it crashes.
    decltype(&::PQcancel) cancel;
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
    decltype(&::PQfreeCancel) freeCancel;
    decltype(&::PQfreemem) freemem;
    decltype(&::PQgetCancel) getCancel;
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

const LibPq& Pq() {
    // A local static is filled once even when threads race for it. If loading throws, it counts as
    // not initialised, and the next call tries again.
    static const LibPq lib = [] {
        const RunTimeLibrary handle(kLibPq, "libpq5");
        // Value-initialised, so that a pointer not loaded yet is null rather than garbage.
        LibPq pq{};
        handle.Load(pq.cancel, "PQcancel");
        handle.Load(pq.clear, "PQclear");
        handle.Load(pq.cmdTuples, "PQcmdTuples");
        handle.Load(pq.connectdb, "PQconnectdb");
        handle.Load(pq.conninfoFree, "PQconninfoFree");
        handle.Load(pq.conninfoParse, "PQconninfoParse");
        handle.Load(pq.db, "PQdb");
        handle.Load(pq.errorMessage, "PQerrorMessage");
        handle.Load(pq.exec, "PQexec");
        handle.Load(pq.execParams, "PQexecParams");
        handle.Load(pq.finish, "PQfinish");
        handle.Load(pq.freeCancel, "PQfreeCancel");
        handle.Load(pq.freemem, "PQfreemem");
        handle.Load(pq.getCancel, "PQgetCancel");
        handle.Load(pq.getResult, "PQgetResult");
        handle.Load(pq.getisnull, "PQgetisnull");
        handle.Load(pq.getlength, "PQgetlength");
        handle.Load(pq.getvalue, "PQgetvalue");
        handle.Load(pq.host, "PQhost");
        handle.Load(pq.nfields, "PQnfields");
        handle.Load(pq.ntuples, "PQntuples");
        handle.Load(pq.port, "PQport");
        handle.Load(pq.putCopyData, "PQputCopyData");
        handle.Load(pq.putCopyEnd, "PQputCopyEnd");
        handle.Load(pq.resultStatus, "PQresultStatus");
        handle.Load(pq.status, "PQstatus");
        handle.Load(pq.user, "PQuser");
        return pq;
    }();
    return lib;
}

// Imports of one server take turns, each log in one transaction: frames shared between
// stations are then inserted in one order only, which rules out deadlocks between importers.
constexpr long long kImportLock = 0x4E4F5641524B;  // "NOVARK"
// The claims' locks, keyed (this, hash of the name): apart from the import's single key.
constexpr int kClaimLocks = 0x4E4F5641;  // "NOVA"

// A result that frees itself.
class Result {
  public:
    explicit Result(PGresult* r = nullptr) : r_(r) {}
    // PQclear takes null and does nothing, which lets empty and moved-from results be destroyed
    // like the others.
    ~Result() { Pq().clear(r_); }
    Result(Result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
    // The old result goes to the other side and is freed when that one dies; for a temporary, as
    // in Next(), that is at the end of the statement.
    Result& operator=(Result&& o) noexcept {
        std::swap(r_, o.r_);
        return *this;
    }
    int Rows() const { return Pq().ntuples(r_); }
    int Columns() const { return Pq().nfields(r_); }
    bool IsNull(int row, int col) const { return Pq().getisnull(r_, row, col) != 0; }
    // The view points into the result's own memory: it holds only while this Result lives and is
    // not assigned to.
    std::string_view Text(int row, int col) const {
        return {Pq().getvalue(r_, row, col), static_cast<std::size_t>(Pq().getlength(r_, row, col))};
    }
    // A NULL field reads as an empty string and so gives 0, here and in Real; only IsNull tells it
    // from a stored 0.
    std::int64_t Int(int row, int col) const { return std::strtoll(Pq().getvalue(r_, row, col), nullptr, 10); }
    double Real(int row, int col) const { return std::strtod(Pq().getvalue(r_, row, col), nullptr); }
    PGresult* Get() const { return r_; }

  private:
    PGresult* r_;
};

// COPY's text form of a value: backslashes and the separators escaped.
void CopyText(std::string& out, std::string_view t) {
    // Doubling the backslash also keeps a text that happens to be \N apart from COPY's mark for
    // NULL: it goes out as \\N and is read back as the two characters.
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
    // Two backslashes reach the server: COPY's unescaping leaves one, and the bytea input then
    // sees its hex form. The bytes 0A FF go out as \\x0aff.
    out += "\\\\x";
    for (unsigned char c : bytes) AppendLowerHexByte(out, c);
}

template <typename T>
void CopyNumber(std::string& out, T v) {
    out += std::to_string(v);
}

void CopyReal(std::string& out, double v) {
    char buf[32];
    // 17 significant digits bring every finite double back exactly: 0.1 goes out as
    // 0.10000000000000001. The longest such text has 24 characters, so the buffer holds it with
    // its final zero.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    out += buf;
}

// A parameter as libpq's text form.
std::string ParamText(const SqlValue& value, bool& null) {
    // NULL and an empty text both return an empty string; the flag is what lets Statement pass a
    // null pointer for the first alone.
    null = std::holds_alternative<std::nullptr_t>(value);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) {
        std::string out;
        CopyReal(out, *d);
        return out;
    }
    if (const auto* t = std::get_if<std::string_view>(&value)) return std::string(*t);
    return {};
}

class PostgresConnection;

// The rows of a query. Inside a transaction they come in one result; outside one, through a
// cursor of a transaction of their own, a batch at a time.
class PostgresRows final : public SqlRows {
  public:
    // The whole answer is here already: open_ stays false, so Next never fetches and the
    // destructor has no cursor to close.
    PostgresRows(PostgresConnection& db, Result all) : db_(db), batch_(std::move(all)) {}
    // Starts with an empty result, so the first Next fetches. Until then Columns() is 0.
    PostgresRows(PostgresConnection& db, std::string cursor)
        : db_(db), cursor_(std::move(cursor)), open_(true) {}
    ~PostgresRows() override;

    bool Next() override;
    int Columns() const override { return batch_.Columns(); }
    bool IsNull(int col) const override { return batch_.IsNull(row_, col); }
    std::int64_t Int(int col) const override { return batch_.Int(row_, col); }
    double Real(int col) const override { return batch_.Real(row_, col); }
    std::string_view Text(int col) const override { return batch_.Text(row_, col); }

  private:
    // Rows fetched at a time: this bounds the client's memory for a long answer, at one round trip
    // per batch.
    static constexpr int kBatch = 10000;
    void Close();

    PostgresConnection& db_;
    std::string cursor_;
    // The cursor still exists at the server. Close() clears this first, so that CloseCursor, which
    // counts cursors down, runs once for each.
    bool open_ = false;
    Result batch_;
    // The row being read, within the current batch and not the whole answer; -1 is before the
    // first.
    int row_ = -1;
};

class PostgresConnection final : public SqlConnection {
  public:
    explicit PostgresConnection(const std::string& conninfo) {
        // Describe comes first for two reasons: it refuses a string with a password before any
        // connection is made, and it gives the name that a failed connection is reported under.
        location_ = Describe(conninfo);
        conn_ = Pq().connectdb(conninfo.c_str());
        if (Pq().status(conn_) != CONNECTION_OK) {
            std::string reason = Pq().errorMessage(conn_);
            while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' '))
                reason.pop_back();
            // libpq hands out a connection object even when connecting fails, and it has to be
            // freed. The reason is copied out before, since its text belongs to that object.
            Pq().finish(conn_);
            conn_ = nullptr;
            throw ArchiveError(location_, reason);
        }
        // Named anew from the live connection, which knows the values libpq filled in from its
        // defaults and environment where the string left them out.
        location_ = "postgresql://" + std::string(Pq().user(conn_)) + "@" +
                    (Pq().host(conn_) ? Pq().host(conn_) : "") + ":" + Pq().port(conn_) + "/" +
                    Pq().db(conn_);
        cancel_ = Pq().getCancel(conn_);
        // A constructor that throws gets no destructor call, so the connection and its cancel
        // object are freed here.
        try {
            Execute("SET client_min_messages = warning");
            // Rows come through cursors, and every query reads its answer whole: planned for
            // the first rows, a cursor follows an index where reading the table through is
            // faster.
            Execute("SET cursor_tuple_fraction = 1.0");
        } catch (...) {
            if (cancel_ != nullptr) Pq().freeCancel(cancel_);
            Pq().finish(conn_);
            throw;
        }
    }

    ~PostgresConnection() override {
        if (cancel_ != nullptr) Pq().freeCancel(cancel_);
        Pq().finish(conn_);
    }

    // The server is asked to end the running statement; one that starts later is refused here.
    void Interrupt() noexcept override {
        // Set before the cancel request, so that a statement which follows the cancelled one is
        // refused by Statement. COMMIT and ROLLBACK do not go through Statement and still reach
        // the server. The flag is not cleared again: the connection is of no use for further
        // queries.
        interrupted_ = true;
        char why[256];
        // PQcancel works from its own object over a connection of its own, so it may be called
        // while another thread waits in a statement on conn_.
        if (cancel_ != nullptr) Pq().cancel(cancel_, why, sizeof why);
    }

    const std::string& Location() const override { return location_; }
    SqlDialect Dialect() const override { return SqlDialect::Postgres; }

    void Execute(std::string_view sql) override {
        Result r(Pq().exec(conn_, std::string(sql).c_str()));
        Check(r);
    }

    std::uint64_t Run(std::string_view sql, const std::vector<SqlValue>& params) override {
        Result r = Statement(sql, params);
        // The count comes as text, and as an empty one for commands that affect no rows, which
        // reads as 0.
        return std::strtoull(Pq().cmdTuples(r.Get()), nullptr, 10);
    }

    std::unique_ptr<SqlRows> Query(std::string_view sql,
                                   const std::vector<SqlValue>& params) override {
        // Three cases. In a write with no cursor open, the answer is read whole. With a cursor
        // open already, a further one joins its transaction. With neither, a transaction is begun
        // for this cursor, as a cursor without HOLD lives only inside one.
        if (inTransaction_ || cursors_ > 0) {
            if (cursors_ == 0) return std::make_unique<PostgresRows>(*this, Statement(sql, params));
        } else {
            Execute("BEGIN");
        }
        // Numbers are not used twice on a connection, so queries read side by side cannot clash
        // over a cursor's name.
        std::string cursor = "rows" + std::to_string(++cursorNames_);
        try {
            Statement("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + std::string(sql), params);
        } catch (...) {
            // No cursor counted means that the BEGIN above was ours, and nobody else would end it.
            // With other cursors open the transaction is theirs to end, when the last of them
            // closes.
            if (cursors_ == 0) Rollback();
            throw;
        }
        // Counted only once the server has the cursor; each count is given back by one
        // CloseCursor.
        ++cursors_;
        return std::make_unique<PostgresRows>(*this, std::move(cursor));
    }

    std::vector<std::string> Tables() override {
        std::vector<std::string> names;
        Result r =
            Statement("SELECT tablename FROM pg_tables WHERE schemaname = current_schema()", {});
        for (int i = 0; i < r.Rows(); ++i) names.emplace_back(r.Text(i, 0));
        return names;
    }

    void BeginWrite(
        WriteKind kind, std::chrono::milliseconds wait,
        const std::function<void(std::chrono::steady_clock::duration)>& waiting) override {
        Execute("BEGIN");
        // Set before the locks are asked for, since Statement may throw and the handler below ends
        // the transaction.
        inTransaction_ = true;
        try {
            // The schema's lock is the import's key plus one, so making tables and importing do
            // not wait for each other's lock. Both are transaction locks: Commit or Rollback gives
            // them up, and there is no unlock call.
            if (kind == WriteKind::Schema) {
                // One process makes or migrates the tables; the others wait and find them.
                Statement("SELECT pg_advisory_xact_lock($1)", {kImportLock + 1});
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            // Asked first in the test below, which then skips the comparison: the largest count of
            // milliseconds would overflow when turned into the clock's finer unit.
            const bool forever = wait == std::chrono::milliseconds::max();
            // Tried in steps, so that a long wait can be said and bounded.
            while (Statement("SELECT pg_try_advisory_xact_lock($1)", {kImportLock}).Text(0, 0) !=
                   "t") {
                // The lock is tried before the time is looked at, so even a wait of 0 gets one
                // try. With 500 ms it is tried about every 50 ms, and the first failed try past
                // 500 ms throws.
                const auto waited = std::chrono::steady_clock::now() - start;
                if (!forever && waited > wait)
                    throw ArchiveError(location_, "another station's import is writing it");
                // Called on this thread before each sleep, with the whole time waited so far; if
                // it throws, the handler below rolls back.
                waiting(waited);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        } catch (...) {
            Rollback();
            throw;
        }
    }

    void Commit() override {
        Execute("COMMIT");
        // Reached only when COMMIT did not throw; after a failure the connection still counts as
        // inside the transaction until Rollback.
        inTransaction_ = false;
    }

    void Rollback() noexcept override {
        // The answer is freed unread: this runs in handlers and must not throw over the error that
        // brought it there.
        Result(Pq().exec(conn_, "ROLLBACK"));
        inTransaction_ = false;
        // Staging tables made in the transaction just undone are gone. Those of an earlier,
        // committed one are still there, and Stage's IF NOT EXISTS leaves them as they are.
        staged_ = false;
    }

    std::chrono::milliseconds DefaultLockWait() const override {
        // This is the value BeginWrite takes as waiting without end.
        return std::chrono::milliseconds::max();
    }

    // A session's advisory lock: held across transactions, given up when the connection ends.
    bool TryClaim(std::string_view name) override {
        // The lock counts: a session that holds it gets it again, and each success needs an
        // Unclaim of its own before others can have it.
        return Statement("SELECT pg_try_advisory_lock($1, hashtext($2))",
                         {std::int64_t{kClaimLocks}, name})
                   .Text(0, 0) == "t";
    }
    void Unclaim(std::string_view name) noexcept override {
        try {
            Statement("SELECT pg_advisory_unlock($1, hashtext($2))",
                      {std::int64_t{kClaimLocks}, name});
        } catch (...) {
            // The connection is gone, and the lock with it.
        }
    }

    void StoreFrames(std::vector<FrameRow>& frames, const LogKeys& keys,
                     LogStored& stored) override;

    // For the rows of a cursor.
    Result Fetch(const std::string& cursor, int count) {
        return Statement("FETCH " + std::to_string(count) + " FROM " + cursor, {});
    }
    void CloseCursor(const std::string& cursor) noexcept {
        Result(Pq().exec(conn_, ("CLOSE " + cursor).c_str()));
        // The last cursor out ends the transaction Query began for it. Inside a write the COMMIT
        // is left out, as it would end the writer's transaction early.
        if (--cursors_ == 0 && !inTransaction_) Result(Pq().exec(conn_, "COMMIT"));
    }

  private:
    // The connection string as it may be shown: never with a password.
    static std::string Describe(const std::string& conninfo) {
        char* error = nullptr;
        // Fills the list with every option libpq knows; those the string does not give have a null
        // value and are skipped below.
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
            // Only noted here, not thrown, so that the list is freed first and the message can
            // name the whole location.
            if (k == "password" || k == "sslpassword") password = true;
        }
        Pq().conninfoFree(options);
        const std::string shown = "postgresql://" + (user.empty() ? "" : user + "@") + host +
                                  (port.empty() ? "" : ":" + port) + "/" + db;
        if (password)
            throw ArchiveError(shown,
                               "a password on the command line can be read by every user of "
                               "this machine; put it in ~/.pgpass or PGPASSWORD instead");
        return shown;
    }

    [[noreturn]] void Fail() {
        // The message is that of the last libpq call on the connection, so Fail must come before
        // any other call on it.
        std::string reason = Pq().errorMessage(conn_);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
        if (Pq().status(conn_) != CONNECTION_OK) reason += " (the connection to the server is lost)";
        throw ArchiveError(location_, reason);
    }

    void Check(const Result& r) {
        // The first status is that of commands without rows, the second that of queries, an empty
        // answer included. COPY has statuses of its own, which is why Copy does not use Check.
        const auto status = Pq().resultStatus(r.Get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail();
    }

    Result Statement(std::string_view sql, const std::vector<SqlValue>& params) {
        if (interrupted_) throw ArchiveError(location_, "the program is stopping");
        // Sized once and not grown: the pointers in values lead into these strings, which must
        // stay in place until execParams returns.
        std::vector<std::string> texts(params.size());
        std::vector<const char*> values(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            bool null = false;
            texts[i] = ParamText(params[i], null);
            values[i] = null ? nullptr : texts[i].c_str();
        }
        // No parameter types are given, so the server infers each from its place in the SQL. The
        // final 0 asks for answers as text, which Int and Real rely on.
        Result r(Pq().execParams(conn_, std::string(sql).c_str(), static_cast<int>(values.size()),
                                 nullptr, values.data(), nullptr, nullptr, 0));
        Check(r);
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
        // The answer to the COPY itself, where a row the server could not read shows up. Results
        // are then read until null: libpq takes no new command before that.
        Result end(Pq().getResult(conn_));
        if (Pq().resultStatus(end.Get()) != PGRES_COMMAND_OK) Fail();
        while (PGresult* more = Pq().getResult(conn_)) Pq().clear(more);
    }

    // The tables a batch is staged in, made once in a session (a rollback takes them away).
    void Stage() {
        // Saves the round trips of the CREATEs for every batch but the first. The order of the
        // columns below is the order StoreFrames writes them in, as its COPYs name none.
        if (staged_) return;
        Execute(
            "CREATE TEMP TABLE IF NOT EXISTS stage_frames (seq INTEGER, digest BYTEA, bytes BYTEA, "
            "length BIGINT, time BIGINT, beacon SMALLINT, samples INTEGER, log_offset BIGINT, red "
            "INTEGER, yellow INTEGER, heard_at BIGINT) ON COMMIT DELETE ROWS");
        std::string beacons =
            "CREATE TEMP TABLE IF NOT EXISTS stage_beacons (seq INTEGER, time BIGINT, layout "
            "SMALLINT, mode SMALLINT, ascii_header BYTEA";
        // The field columns follow kBeaconFields in order, integer ones as BIGINT; StoreFrames
        // walks the same table, which keeps names and values paired.
        for (const BeaconField& f : kBeaconFields)
            beacons.append(", ").append(f.name).append(f.integer ? " BIGINT" : " DOUBLE PRECISION");
        Execute(beacons + ", red SMALLINT, yellow SMALLINT) ON COMMIT DELETE ROWS");
        Execute(
            "CREATE TEMP TABLE IF NOT EXISTS stage_samples (seq INTEGER, sample INTEGER, time "
            "BIGINT, subtype SMALLINT, channel INTEGER, raw BIGINT, value DOUBLE PRECISION, text "
            "TEXT, level SMALLINT) ON COMMIT DELETE ROWS");
        Execute(
            "CREATE TEMP TABLE IF NOT EXISTS new_frames (id BIGINT, digest BYTEA) ON COMMIT "
            "DELETE ROWS");
        Execute(
            "CREATE TEMP TABLE IF NOT EXISTS stage_first (seq INTEGER, digest BYTEA) ON COMMIT "
            "DELETE ROWS");
        // Set last, so that a CREATE that fails leaves the tables to be made by the next call.
        staged_ = true;
    }

    std::string location_;
    PGconn* conn_ = nullptr;
    PGcancel* cancel_ = nullptr;
    std::atomic<bool> interrupted_{false};
    bool inTransaction_ = false;
    bool staged_ = false;
    int cursors_ = 0;
    std::uint64_t cursorNames_ = 0;
};

PostgresRows::~PostgresRows() {
    if (open_) Close();
}

bool PostgresRows::Next() {
    // A loop, because a fetched batch may be empty. An answer of 25000 rows comes as 10000, 10000
    // and 5000, and the short one closes the cursor. One of exactly 10000 takes a second fetch of
    // 0 rows, which closes it and ends the loop with false.
    while (row_ + 1 >= batch_.Rows()) {
        if (!open_) return false;
        batch_ = db_.Fetch(cursor_, kBatch);
        row_ = -1;
        // Closed before its rows are read: they are held by the client, and the transaction at the
        // server can end early.
        if (batch_.Rows() < kBatch) Close();
    }
    ++row_;
    return true;
}

void PostgresRows::Close() {
    open_ = false;
    db_.CloseCursor(cursor_);
}

void PostgresConnection::StoreFrames(std::vector<FrameRow>& frames, const LogKeys& keys,
                                     LogStored& stored) {
    if (frames.empty()) return;
    Stage();
    // The batch goes over in three COPYs and is sorted into the tables by the server.
    std::string f, b, s;
    // A frame's place in the batch. It ties the staged beacons and samples to their frame and
    // later serves as the index back into frames.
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
        // A frame whose records gave no time is stored with NULL, which COPY's text form writes as
        // \N.
        if (row.time)
            CopyNumber(f, *row.time);
        else
            f += "\\N";
        f += '\t';
        // Only whether there is a beacon; its values go to the second COPY under the same seq.
        f += row.beacon ? "1" : "0";
        f += '\t';
        CopyNumber(f, row.samples.size());
        f += '\t';
        CopyNumber(f, row.offset);
        f += '\t';
        CopyNumber(f, row.red);
        f += '\t';
        CopyNumber(f, row.yellow);
        f += '\t';
        if (row.heardAt)
            CopyNumber(f, *row.heardAt);
        else
            f += "\\N";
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
                // Written as an integer because the real form may carry an exponent, as 1e+20
                // does, which a BIGINT column does not accept.
                if (kBeaconFields[i].integer)
                    CopyNumber(b, static_cast<long long>(r.values[i]));
                else
                    CopyReal(b, r.values[i]);
            }
            b += '\t';
            CopyNumber(b, r.red);
            b += '\t';
            CopyNumber(b, r.yellow);
            b += '\n';
        }
        // A sample's place in its frame, from 0 in the order decoded; it is stored as the sample's
        // seq.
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
            // A number fills raw and value and leaves text NULL; a text does the reverse. Both
            // branches write the same three columns and end with a tab, ready for the level.
            if (x.number) {
                CopyNumber(s, x.raw);
                s += '\t';
                CopyReal(s, x.value);
                s += "\t\\N\t";
            } else {
                s += "\\N\t\\N\t";
                CopyText(s, x.text);
                s += '\t';
            }
            CopyNumber(s, static_cast<int>(x.level));
            s += '\n';
        }
        ++seq;
    }
    // ON COMMIT DELETE ROWS empties the tables only at a commit, and one transaction may store
    // several batches: without this, the rows of the batch before would be taken in again.
    Execute("TRUNCATE stage_frames, stage_beacons, stage_samples, new_frames, stage_first");
    Copy("COPY stage_frames FROM STDIN", f);
    // A batch without beacons or samples saves the round trip; its staging table was emptied
    // above, so the joins below find nothing.
    if (!b.empty()) Copy("COPY stage_beacons FROM STDIN", b);
    if (!s.empty()) Copy("COPY stage_samples FROM STDIN", s);
    // Without statistics the planner takes the staged rows for a handful.
    Execute("ANALYZE stage_frames (seq, digest), stage_samples (seq)");
    // A frame twice in the batch counts by its first occurrence.
    Execute(
        "INSERT INTO stage_first SELECT DISTINCT ON (digest) seq, digest FROM stage_frames ORDER "
        "BY digest, seq");
    // New frames in one order, by digest.
    Execute(
        "WITH ins AS (INSERT INTO frames (digest, bytes, length, time, beacon, samples, red, "
        "yellow) SELECT s.digest, s.bytes, s.length, s.time, s.beacon, s.samples, s.red, "
        "s.yellow FROM stage_first k JOIN "
        "stage_frames s ON s.seq = k.seq ORDER BY k.digest ON CONFLICT (digest) DO NOTHING "
        "RETURNING id, digest) INSERT INTO new_frames SELECT id, digest FROM ins");
    // Take a batch with digests A, B, A at seq 0, 1, 2, where B is stored already. stage_first
    // holds A at 0 and B at 1, and new_frames only A. The receptions below then get first_heard 1
    // for seq 0, 0 for seq 1 (no new frame) and 0 for seq 2 (not the first occurrence).
    Execute("ANALYZE new_frames, stage_first");
    // A new frame's id is in new_frames; any other is found by its digest's index, however
    // large the archive has grown.
    // The receptions stored tell which frames of the batch the station had not received yet.
    const Result received = Statement(
        "INSERT INTO receptions (frame_id, log_id, log_offset, station_id, time, first_heard, "
        "imported_at, heard_at) SELECT coalesce(n.id, (SELECT f.id FROM frames f WHERE f.digest "
        "= s.digest)), $1, s.log_offset, $2, s.time, CASE WHEN n.id IS NOT NULL AND k.seq IS NOT "
        "NULL THEN 1 ELSE 0 END, $3, s.heard_at FROM stage_frames s LEFT JOIN new_frames n ON "
        "n.digest = s.digest LEFT JOIN stage_first k ON k.seq = s.seq ORDER BY s.seq ON CONFLICT "
        "DO NOTHING RETURNING log_offset, frame_id",
        {keys.log, keys.station, keys.importedAt});
    // Rows that met a conflict are not returned, so receptions stored before are not counted
    // again.
    stored.frames += static_cast<std::uint64_t>(received.Rows());
    {
        // RETURNING gives columns of receptions only, not the staged seq, so a row finds its frame
        // again by its offset in the log. The pointers hold because frames is not resized here.
        std::unordered_map<std::uint64_t, FrameRow*> at;
        for (FrameRow& row : frames) at.emplace(row.offset, &row);
        for (int r = 0; r < received.Rows(); ++r) {
            const auto found = at.find(static_cast<std::uint64_t>(received.Int(r, 0)));
            if (found == at.end()) continue;
            // Set only for receptions stored just now: a frame received before keeps the id and
            // flag it came with.
            found->second->id = received.Int(r, 1);
            found->second->newReception = true;
        }
    }
    // Only the first occurrence of a new frame brings its beacon and samples.
    const std::string firsts =
        "(SELECT k.seq, n.id FROM stage_first k JOIN new_frames n ON n.digest = k.digest)";
    {
        const Result fresh = Statement(
            "SELECT k.seq FROM stage_first k JOIN new_frames n ON n.digest = k.digest", {});
        // Counts distinct new frames, so a digest twice in the batch adds one; the flag goes to
        // its first occurrence alone.
        stored.newFrames += static_cast<std::uint64_t>(fresh.Rows());
        for (int r = 0; r < fresh.Rows(); ++r)
            frames[static_cast<std::size_t>(fresh.Int(r, 0))].newFrame = true;
    }
    // Two lists grown side by side: each name in columns must have its value at the same place in
    // values.
    std::string columns = "frame_id, time, layout, mode, ascii_header",
                values =
                    "k.id, b.time, b.layout, "
                    "b.mode, b.ascii_header";
    for (const BeaconField& field : kBeaconFields) {
        columns.append(", ").append(field.name);
        values.append(", b.").append(field.name);
    }
    // The join leaves out beacons of known and repeated frames, so the count is of the rows really
    // inserted, as it is for the samples below.
    stored.beacons +=
        Run("INSERT INTO beacons (" + columns + ", red, yellow) SELECT " + values +
                ", b.red, b.yellow FROM stage_beacons b JOIN " + firsts + " k ON k.seq = b.seq",
            {});
    stored.samples +=
        Run("INSERT INTO samples (frame_id, seq, time, subtype, channel, raw, value, text, level) "
            "SELECT k.id, x.sample, x.time, x.subtype, x.channel, x.raw, x.value, x.text, x.level "
            "FROM stage_samples x JOIN " +
                firsts + " k ON k.seq = x.seq",
            {});
}

}  // namespace

std::unique_ptr<ArchiveStore> OpenPostgresArchive(const std::string& conninfo,
                                                  ArchiveAccess access) {
    // Connecting happens in the constructor: a refused location or unreachable server throws
    // ArchiveError here, before OpenSqlArchive is entered. The connection then belongs to what
    // OpenSqlArchive is given.
    return OpenSqlArchive(std::make_unique<PostgresConnection>(conninfo), access);
}

}  // namespace novarik
