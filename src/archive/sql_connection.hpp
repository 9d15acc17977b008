// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the archive asks of a database: statements, rows read as they come, transactions, and
// the one thing each backend does its own way (storing a batch of frames). Everything else of
// the archive is one piece over this.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archive/archive.hpp"
#include "archive/schema.hpp"

namespace novarik {

// A statement's parameter. Integers narrower than 64 bits take an explicit cast at the call,
// so that no number silently becomes another type.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

// The rows of a query, one at a time.
class SqlRows {
  public:
    virtual ~SqlRows() = default;
    // Moves to the next row: false after the last one. Throws ArchiveError on failure.
    virtual bool Next() = 0;
    virtual int Columns() const = 0;
    virtual bool IsNull(int col) const = 0;
    virtual std::int64_t Int(int col) const = 0;
    virtual double Real(int col) const = 0;
    // Valid until Next.
    virtual std::string_view Text(int col) const = 0;
};

// The keys a log's frames are stored under.
struct LogKeys {
    std::int64_t station = 0, log = 0, importedAt = 0;
};

// Who waits for a write transaction: an import, or a change of the tables themselves.
enum class WriteKind { Import, Schema };

class SqlConnection {
  public:
    virtual ~SqlConnection() = default;

    // Where the database is, as it may be shown (never with a password).
    virtual const std::string& Location() const = 0;
    virtual SqlDialect Dialect() const = 0;

    // Statements without parameters, one or several (a schema, a migration).
    virtual void Execute(std::string_view sql) = 0;
    // One statement with parameters $1, $2, ...; the number of rows it changed.
    virtual std::uint64_t Run(std::string_view sql, const std::vector<SqlValue>& params = {}) = 0;
    // The rows of one statement with parameters, read as they come, so that memory stays
    // flat however many there are.
    virtual std::unique_ptr<SqlRows> Query(std::string_view sql,
                                           const std::vector<SqlValue>& params = {}) = 0;

    // Ends the statement running on another thread with an error, and refuses the next ones:
    // a program that stops never waits for a long query. Safe from any thread.
    virtual void Interrupt() noexcept = 0;

    // The names of the tables of the database (or of its current schema).
    virtual std::vector<std::string> Tables() = 0;
    // The archive's tables are this program's: the database may be set up for writing.
    virtual void PrepareForWriting() {}

    // Opens a write transaction, waiting at most `wait` for another writer (max(): as long
    // as it takes); `waiting` hears how long it has waited so far.
    virtual void BeginWrite(
        WriteKind kind, std::chrono::milliseconds wait,
        const std::function<void(std::chrono::steady_clock::duration)>& waiting) = 0;
    virtual void Commit() = 0;
    // Never throws: it is what is left to do after a failure.
    virtual void Rollback() noexcept = 0;
    // How long BeginWrite waits for an import unless told otherwise.
    virtual std::chrono::milliseconds DefaultLockWait() const = 0;

    // Claims a name among every connection to this database, until Unclaim or the connection's
    // end (a killed process gives it up too); false while another connection holds it.
    virtual bool TryClaim(std::string_view name) = 0;
    virtual void Unclaim(std::string_view name) noexcept = 0;

    // Stores a batch of a log's frames (inside its write transaction); a frame the station
    // has a reception of already adds nothing. Adds what was stored to `stored`.
    virtual void StoreFrames(std::vector<FrameRow>& frames, const LogKeys& keys,
                             LogStored& stored) = 0;
};

// The archive over a connection: its tables made or brought up to date as `access` says.
std::unique_ptr<ArchiveStore> OpenSqlArchive(std::unique_ptr<SqlConnection> connection,
                                             ArchiveAccess access);

}  // namespace novarik
