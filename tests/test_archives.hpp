// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Archives for tests on every backend: SQLite files always, a PostgreSQL server when
// scripts/test has started one (NOVARIK_TEST_POSTGRES holds its connection string).

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

#ifdef NOVARIK_WITH_POSTGRESQL
#include <libpq-fe.h>
#endif

namespace novarik::test {

// Lets one test body run against each archive backend that can be used. A test takes a backend
// name from the list, gets a place for its archive from FreshArchive, and passes that same pair to
// the helpers that run SQL, read rows, fingerprint the contents or check integrity. The archive
// string is a file path for SQLite and a libpq connection string for PostgreSQL, so the two must
// stay matched. Each helper opens and closes its own connection, so no session state carries over
// between calls.
inline std::vector<std::string> ArchiveBackends() {
    std::vector<std::string> backends{"sqlite"};
#ifdef NOVARIK_WITH_POSTGRESQL
    if (std::getenv("NOVARIK_TEST_POSTGRES") != nullptr) backends.push_back("postgres");
#endif
    return backends;
}

#ifdef NOVARIK_WITH_POSTGRESQL
// Runs one statement on a server; fails the test when it cannot.
inline void PostgresExec(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    const auto status = PQresultStatus(r);
    // A statement without rows ends as PGRES_COMMAND_OK, a SELECT as PGRES_TUPLES_OK; both count
    // as success.
    EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
}

inline std::string PostgresText(const std::string& conninfo, const std::string& sql) {
    PGconn* c = PQconnectdb(conninfo.c_str());
    std::string out;
    PGresult* r = PQexec(c, sql.c_str());
    // A failed query has zero rows, so it gives an empty string, just like a query that finds
    // nothing.
    for (int row = 0; row < PQntuples(r); ++row)
        for (int col = 0; col < PQnfields(r); ++col)
            out += std::string(PQgetvalue(r, row, col)) + (col + 1 < PQnfields(r) ? "|" : "\n");
    PQclear(r);
    PQfinish(c);
    return out;
}
#endif

// A new, empty archive of the backend.
inline std::string FreshArchive(const std::string& backend, const TempDir& dir) {
#ifdef NOVARIK_WITH_POSTGRESQL
    if (backend == "postgres") {
        static std::atomic<int> counter{0};
        // The variable must be set here, as it is whenever ArchiveBackends offers "postgres". Its
        // value must be in keyword=value form, because " dbname=" is appended to it.
        const std::string base = std::getenv("NOVARIK_TEST_POSTGRES");
        // The process id separates test programs running at once, the counter the archives within
        // one: process 4242 gets novarik_test_4242_0, then novarik_test_4242_1.
        const std::string name =
            "novarik_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        PostgresExec(base + " dbname=postgres", "CREATE DATABASE " + name);
        return base + " dbname=" + name;
    }
#endif
    (void)backend;
    // Only a path is made here; a second call with the same dir names the same file.
    return dir / "archive.sqlite";
}

inline void ExecArchiveSql(const std::string& backend, const std::string& archive,
                           const std::string& sql) {
#ifdef NOVARIK_WITH_POSTGRESQL
    if (backend == "postgres") return PostgresExec(archive, sql);
#endif
    (void)backend;
    sqlite3* db = nullptr;
    // ASSERT_EQ returns from this function alone, which must therefore be void; the caller carries
    // on.
    ASSERT_EQ(sqlite3_open(archive.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The rows of a query, a line each, columns separated by "|".
inline std::string ArchiveText(const std::string& backend, const std::string& archive,
                               const std::string& sql) {
#ifdef NOVARIK_WITH_POSTGRESQL
    if (backend == "postgres") return PostgresText(archive, sql);
#endif
    (void)backend;
    std::string out;
    sqlite3* db = nullptr;
    if (sqlite3_open(archive.c_str(), &db) == SQLITE_OK)
        sqlite3_exec(
            db, sql.c_str(),
            [](void* text, int columns, char** values, char**) {
                // NULL becomes empty text, as PQgetvalue gives it, so both backends read alike: 1,
                // NULL, x becomes "1||x" and a newline.
                auto& t = *static_cast<std::string*>(text);
                for (int c = 0; c < columns; ++c)
                    t += std::string(values[c] ? values[c] : "") + (c + 1 < columns ? "|" : "\n");
                // Any other value would make sqlite3_exec stop after this row.
                return 0;
            },
            &out, nullptr);
    sqlite3_close(db);
    return out;
}

// Everything an archive holds, to show that nothing changed: the file's bytes, or the
// server's rows.
inline std::string ArchiveFingerprint(const std::string& backend, const std::string& archive) {
#ifdef NOVARIK_WITH_POSTGRESQL
    if (backend == "postgres") {
        std::string all;
        // Sorted because a server promises no row order by itself. A table missing from this list
        // goes unnoticed when it changes.
        for (const char* table : {"schema_version", "stations", "logs", "frames", "receptions",
                                  "beacons", "samples", "passes", "limits", "outbox", "hours"})
            all += PostgresText(archive, std::string("SELECT * FROM ") + table + " ORDER BY 1");
        return all;
    }
#endif
    (void)backend;
    // In WAL mode, committed changes can sit in the -wal file before they reach the main one.
    // Without such a file, ReadFile adds nothing.
    return ReadFile(archive) + ReadFile(archive + "-wal");
}

inline void CheckArchiveIntegrity(const std::string& backend, const std::string& archive) {
    if (backend != "sqlite") return;  // a server keeps its own
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(archive.c_str(), &db), SQLITE_OK);
    std::string result;
    // A sound database yields the single row "ok"; problems come as other rows, and a failed call
    // leaves the result empty, so both fail the comparison.
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(result, "ok");
}

}  // namespace novarik::test
