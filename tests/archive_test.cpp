// SPDX-License-Identifier: GPL-3.0-or-later
// The archive on every backend from one table of cases: stations sharing frames, re-imports,
// newer schemas, imports killed or run side by side, and series against the report.
#include "archive/archive.hpp"
#include "archive/hour_sums.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "archive/archive_import.hpp"
#include "archive/schema.hpp"
#include "explore/telemetry_data.hpp"
#include "limits/limit_checker.hpp"
#include "formatting/number_text.hpp"
#include "run/decode_run.hpp"
#include "test_archives.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

namespace fs = std::filesystem;
using test::Ended;

std::string SamplePass(const test::TempDir& dir, const std::string& name, int passes, int seed) {
    const std::string path = dir / name;
    EXPECT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--seed", std::to_string(seed), "--passes",
                          std::to_string(passes), path},
                         dir)
                  .status,
              0);
    return path;
}

// The frames a log brings, as the archive should see them: decoded independently of it.
std::vector<FrameRow> FramesOf(const std::string& log) {
    std::vector<FrameRow> frames;
    const Limits none;
    ArchiveSink sink(
        [&](std::vector<FrameRow>&& batch) {
            for (FrameRow& f : batch) frames.push_back(std::move(f));
        },
        none);
    RunOptions options;
    options.textOutputs = false;
    options.sinks = {&sink};
    test::Decode(log, options);
    return frames;
}

// Every digit of a double.
std::string Exact(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::uint64_t Rows(ArchiveStore& store, const std::string& table) {
    for (const auto& [name, rows] : store.TableRows())
        if (name == table) return rows;
    return 0;
}

// Another writer holds the archive (an SQLite transaction, or a server import's lock) until
// the returned function is called.
std::function<void()> HoldArchive(const std::string& backend, const std::string& archive) {
#ifdef NOVARIK_WITH_POSTGRESQL
    if (backend == "postgres") {
        PGconn* c = PQconnectdb(archive.c_str());
        PQclear(PQexec(c, "SELECT pg_advisory_lock(86102656504395)"));  // the import lock
        return [c] { PQfinish(c); };
    }
#endif
    (void)backend;
    sqlite3* db = nullptr;
    sqlite3_open(archive.c_str(), &db);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return [db] {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
}

// Each pass as "station start-end frames/beacons/samples new N".
std::vector<std::string> PassRows(ArchiveStore& store) {
    std::vector<std::string> rows;
    for (const PassSummary& p : store.Passes())
        rows.push_back(p.station + " " + std::to_string(p.start) + "-" + std::to_string(p.end) +
                       " " + std::to_string(p.frames) + "/" + std::to_string(p.beacons) + "/" +
                       std::to_string(p.samples) + " new " + std::to_string(p.newFrames));
    return rows;
}

class ArchiveTest : public ::testing::TestWithParam<std::string> {
  protected:
    test::TempDir dir;
    std::string archive;

    void SetUp() override { archive = test::FreshArchive(GetParam(), dir); }

  public:
    Ended Run(std::vector<std::string> args) { return Cli(std::move(args)); }

  protected:
    Ended Cli(std::vector<std::string> args, const std::string& out = {}) {
        const bool subcommand =
            !args.empty() && args[0][0] != '-' && args[0].find('/') == std::string::npos;
        args.insert(args.begin() + (subcommand ? 1 : 0), {"--archive", archive});
        args.insert(args.begin(), NOVARIK_CLI);
        return test::Exec(args, dir, {}, out);
    }

    // A fresh archive in `in` that holds `log` imported once by each station.
    std::string ImportedOnce(const test::TempDir& in, const std::string& log,
                             std::initializer_list<const char*> stations) {
        const std::string reference = test::FreshArchive(GetParam(), in);
        for (const char* station : stations) {
            const Ended e = test::Exec(
                {NOVARIK_CLI, "import", "--archive", reference, "--station", station, log}, dir);
            EXPECT_EQ(e.status, 0) << e.err;
        }
        return reference;
    }

    // The archive's passes and its tables' rows are those of `reference`.
    void ExpectSameRows(const std::string& reference) {
        auto got = OpenArchive(archive, ArchiveAccess::Read);
        auto want = OpenArchive(reference, ArchiveAccess::Read);
        EXPECT_EQ(PassRows(*got), PassRows(*want));
        for (const char* table : {"frames", "receptions", "beacons", "samples", "passes"})
            EXPECT_EQ(Rows(*got, table), Rows(*want, table)) << table;
    }
};

TEST_P(ArchiveTest, StationsSharingFramesCountThemOnce) {
    const std::string a = SamplePass(dir, "a.kss", 2, 1);
    // Station B heard the start of A's first pass, then frames of its own.
    const std::string other = SamplePass(dir, "other.kss", 3, 2);
    const std::string aBytes = test::ReadFile(a);
    const std::size_t cut = aBytes.find('\xC0', aBytes.size() / 4);
    test::WriteFile(dir / "b.kss", aBytes.substr(0, cut) + test::ReadFile(other));
    const std::string b = dir / "b.kss";

    ASSERT_EQ(Cli({"import", "--station", "DL0AAA", a}).status, 0);
    const Ended e = Cli({"import", "--station", "OK1BBB", b});
    ASSERT_EQ(e.status, 0) << e.err;

    std::set<std::string> distinct;
    std::uint64_t receptions = 0;
    // A beacon's first bytes -> the station that heard it first, and its length.
    std::map<std::string, std::pair<std::string, std::int64_t>> firstHeard;
    // What each station heard: distinct beacon frames, and samples of distinct frames.
    std::map<std::string, std::set<std::string>> beaconsOf, samplesOf;
    std::map<std::string, std::size_t> samplesOfCount;
    for (const std::string& log : {a, b})
        for (const FrameRow& f : FramesOf(log)) {
            const std::string station = log == a ? "DL0AAA" : "OK1BBB";
            if (f.beacon) beaconsOf[station].insert(f.bytes);
            if (samplesOf[station].insert(f.bytes).second)
                for (const SampleRow& s : f.samples) samplesOfCount[station] += s.channel == 2001;
            distinct.insert(f.bytes);
            ++receptions;
            if (f.beacon)
                firstHeard.emplace(f.bytes.substr(0, 47),
                                   std::pair(log == a ? "DL0AAA" : "OK1BBB", f.length));
        }
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    EXPECT_EQ(Rows(*store, "frames"), distinct.size());
    EXPECT_EQ(Rows(*store, "receptions"), receptions);
    EXPECT_LT(distinct.size(), receptions) << "the logs share frames";
    EXPECT_EQ(Rows(*store, "stations"), 2u);
    // Each beacon once, in time order, with the station that heard it first.
    std::size_t beacons = 0;
    std::uint32_t last = 0;
    store->Beacons(47, [&](const ArchivedBeacon& beacon) {
        ++beacons;
        EXPECT_GE(beacon.time, last);
        last = beacon.time;
        const auto heard = firstHeard.find(std::string(beacon.bytes));
        ASSERT_NE(heard, firstHeard.end());
        EXPECT_EQ(beacon.station.substr(0, beacon.station.find(',')), heard->second.first);
        EXPECT_EQ(beacon.length, heard->second.second);
    });
    EXPECT_EQ(beacons, firstHeard.size());
    EXPECT_EQ(beacons, Rows(*store, "beacons"));
    // A: two passes 95 minutes apart; B: three, its first overlapping A's first.
    const auto passes = store->Passes();
    ASSERT_EQ(passes.size(), 5u);
    std::uint64_t newFrames = 0;
    for (const PassSummary& p : passes) newFrames += p.newFrames;
    EXPECT_EQ(newFrames, distinct.size());
    std::vector<PassSummary> ofA, ofB;
    for (const PassSummary& p : passes) (p.station == "DL0AAA" ? ofA : ofB).push_back(p);
    ASSERT_EQ(ofA.size(), 2u);
    for (const PassSummary& p : ofA) EXPECT_EQ(p.newFrames, p.frames) << "imported first";
    ASSERT_EQ(ofB.size(), 3u);
    EXPECT_LT(ofB[0].newFrames, ofB[0].frames) << "shares frames with A's first pass";
    EXPECT_EQ(ofB[1].newFrames, ofB[1].frames);

    // A series of one station holds what that station heard, shared frames included.
    for (const std::string station : {"DL0AAA", "OK1BBB"})
        for (const auto& [name, expected] :
             {std::pair<std::string, std::size_t>{"battery_voltage", beaconsOf[station].size()},
              {"PCU_BAT_V", samplesOfCount[station]}}) {
            std::size_t points = 0;
            store->Series(SeriesQuery{name, std::nullopt, std::nullopt, station},
                          [&points](const SeriesPoint&) { ++points; });
            EXPECT_EQ(points, expected) << station << " " << name;
            EXPECT_GT(points, 0u);
        }
    // A status bit, as limits and alarms name it, is a series too: its word's bit, beacon by
    // beacon.
    for (const auto& [name, word, bit] : {std::tuple{"status1.11", "status1", 11},
                                          {"status1.0", "status1", 0},
                                          {"status2.4", "status2", 4}}) {
        std::vector<std::int64_t> words, bits;
        store->Series(SeriesQuery{word, std::nullopt, std::nullopt, std::nullopt},
                      [&words](const SeriesPoint& p) { words.push_back(p.raw.value_or(-1)); });
        store->Series(SeriesQuery{name, std::nullopt, std::nullopt, std::nullopt},
                      [&bits](const SeriesPoint& p) {
                          bits.push_back(p.raw.value_or(-1));
                          EXPECT_EQ(p.value, static_cast<double>(p.raw.value_or(-1)));
                      });
        ASSERT_EQ(bits.size(), words.size()) << name;
        for (std::size_t i = 0; i < bits.size(); ++i)
            EXPECT_EQ(bits[i], (words[i] >> bit) & 1) << name << " " << i;
        EXPECT_FALSE(store->SeriesForDrawing({name, {}, {}, {}}, 100).times.empty()) << name;
    }
    std::size_t unknown = 0;
    store->Series(SeriesQuery{"PCU_BAT_V", std::nullopt, std::nullopt, "NOBODY"},
                  [&unknown](const SeriesPoint&) { ++unknown; });
    EXPECT_EQ(unknown, 0u);

    const Ended listed = Cli({"passes", "--format", "csv"});
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\n')),
              "station,start,end,frames,beacons,samples,new_frames,red_values,yellow_values");
    EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 6);
}

TEST_P(ArchiveTest, ReimportChangesNothing) {
    const std::string a = SamplePass(dir, "a.kss", 2, 1);
    ASSERT_EQ(Cli({"import", "--station", "DL0AAA", a}).status, 0);
    std::string digest;
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    {
        auto store = OpenArchive(archive, ArchiveAccess::Read);
        digest = store->ContentDigest();
        rows = store->TableRows();
    }
    fs::copy_file(a, dir / "copy.kss");
    const Ended again = Cli({"import", "--station", "DL0AAA", a, dir / "copy.kss"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("already in"), std::string::npos) << again.out;
    // Decoding with --archive stores nothing new either, and writes the text outputs.
    EXPECT_EQ(Cli({"--station", "DL0AAA", a}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "a.txt"));
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    EXPECT_EQ(store->ContentDigest(), digest);
    EXPECT_EQ(store->TableRows(), rows);
}

// Limits that the generated passes cross: the battery low (the field, and its channel after two
// samples in a row), the battery warm, and a status bit.
constexpr std::string_view kCrossedLimits =
    "battery_voltage  12.35  -  12.30  -\n"
    "PCU_BAT_V        12.35  -  12.30  -  persist 2\n"
    "TMP_BAT          -      20  -     -\n"
    "status2.4        yellow_when 1\n";

// time, name, value, unit, level, limit and clearing of each alarm of an alarms CSV, from the
// decode's export or the archive's query (which has station and pass first and no frames).
std::vector<std::string> AlarmRows(const std::string& csv, bool query) {
    std::vector<std::string> rows;
    std::istringstream in(csv);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream cellsIn(line);
        for (std::string c; std::getline(cellsIn, c, ',');) cells.push_back(c);
        if (line.back() == ',') cells.emplace_back();
        const std::vector<std::size_t> keep =
            query ? std::vector<std::size_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}
                  : std::vector<std::size_t>{0, 2, 3, 4, 5, 6, 7, 9, 10};
        std::string row;
        for (std::size_t k : keep) row += (k < cells.size() ? cells[k] : "?") + ",";
        rows.push_back(row);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_P(ArchiveTest, AlarmsOfThePassesAreThoseOfTheDecode) {
    const std::string log = SamplePass(dir, "p.kss", 30, 3);
    test::WriteFile(dir / "crossed.txt", std::string(kCrossedLimits));
    const Ended decoded = Cli({"--station", "DL0AAA", "--limits", dir / "crossed.txt", "--export",
                               "csv", "--decimal-separator", ".", log});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    const std::vector<std::string> exported =
        AlarmRows(test::ReadFile(dir / "p.alarms.csv"), false);
    const Ended listed = Cli({"alarms", "--format", "csv"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(AlarmRows(listed.out, true), exported);
    // The table says of an alarm its pass ended what the dashboard says; the CSV leaves it
    // empty, as the export does.
    std::size_t ended = 0;
    std::istringstream rows(listed.out);
    for (std::string row; std::getline(rows, row);) {
        std::vector<std::string> cells;
        std::istringstream cut(row);
        for (std::string cell; std::getline(cut, cell, ',');) cells.push_back(cell);
        ended += cells.size() > 8 && cells[8].empty() && cells[0] != "station";
    }
    EXPECT_GT(ended, 0u);
    EXPECT_EQ(Count(Cli({"alarms"}).out, "open at the end of the pass"), ended);
    // Every kind of rule raised something, at both levels.
    for (const char* what :
         {",battery_voltage,", ",PCU_BAT_V,", ",TMP_BAT,", ",status2.4,", ",red,", ",yellow,"})
        EXPECT_NE(listed.out.find(what), std::string::npos) << what;

    // An alarm that reached red is a red one, whatever level raised it.
    const Ended red = Cli({"alarms", "--level", "red", "--format", "csv"});
    std::size_t reds = 0;
    for (const std::string& row : AlarmRows(red.out, true)) {
        EXPECT_NE(row.find(",red,20"), std::string::npos) << row;
        ++reds;
    }
    EXPECT_GT(reds, 0u);
    EXPECT_LT(reds, exported.size());
    // Any span of whole passes lists exactly the alarms of those passes.
    std::vector<std::pair<std::string, std::string>> passes;
    {
        std::istringstream in(Cli({"passes", "--format", "csv"}).out);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            const std::size_t a = line.find(','), b = line.find(',', a + 1);
            passes.emplace_back(line.substr(a + 1, b - a - 1),
                                line.substr(b + 1, line.find(',', b + 1) - b - 1));
        }
    }
    ASSERT_EQ(passes.size(), 30u);
    for (const auto& [first, last] : {std::pair{4, 9}, std::pair{0, 29}, std::pair{17, 17}}) {
        const std::string from = passes[first].first, to = passes[last].second;
        SCOPED_TRACE(from + " " + to);
        std::vector<std::string> within;
        for (const std::string& row : exported)
            if (row.substr(0, from.size()) >= from && row.substr(0, to.size()) <= to)
                within.push_back(row);
        const Ended span =
            Cli({"alarms", "--from", from, "--to", to, "--station", "dl0aaa", "--format", "csv"});
        EXPECT_EQ(span.status, 0) << span.err;
        EXPECT_EQ(AlarmRows(span.out, true), within);
    }
    EXPECT_EQ(Count(Cli({"alarms", "--station", "NOBODY"}).out, "\n"), 1u);
}

// Limits set to the lowest and highest values as the export writes them: every value lies
// inside, in the decode's summary and export and in the archive's levels and alarms alike.
TEST_P(ArchiveTest, AValueAtALimitAsWrittenIsInsideEverywhere) {
    const std::string log = SamplePass(dir, "p.kss", 3, 8);
    test::WriteFile(dir / "none.txt", "# nothing\n");
    ASSERT_EQ(test::Exec({NOVARIK_CLI, "--limits", dir / "none.txt", "--export", "csv",
                          "--export-only", log},
                         dir)
                  .status,
              0);
    // name -> the texts of its lowest and highest value
    std::map<std::string, std::pair<std::string, std::string>> range;
    auto take = [&range](const std::string& name, const std::string& text) {
        if (text.empty()) return;
        auto [it, fresh] = range.try_emplace(name, text, text);
        if (std::stod(text) < std::stod(it->second.first)) it->second.first = text;
        if (std::stod(text) > std::stod(it->second.second)) it->second.second = text;
    };
    auto rows = [](const std::string& csv) {
        std::vector<std::vector<std::string>> out;
        std::istringstream in(csv);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string>& cells = out.emplace_back();
            std::istringstream cellsIn(line);
            for (std::string c; std::getline(cellsIn, c, ',');) cells.push_back(c);
        }
        return out;
    };
    const std::set<std::string> channels = {"PCU_BAT_V", "ENG_CHRG_I",   "REG_BUS_5V",
                                            "TMP_BAT",   "TMP_ANTpan_C", "TMP_COLDpan_C"};
    for (const auto& cells : rows(test::ReadFile(dir / "p.samples.csv")))
        if (cells.size() > 6 && channels.count(cells[4])) take(cells[4], cells[6]);
    const auto beacons = rows(test::ReadFile(dir / "p.beacons.csv"));
    for (const char* field : {"battery_voltage", "power_current"}) {
        const auto column = std::find(beacons[0].begin(), beacons[0].end(), field);
        ASSERT_NE(column, beacons[0].end());
        for (std::size_t i = 1; i < beacons.size(); ++i)
            take(field, beacons[i][static_cast<std::size_t>(column - beacons[0].begin())]);
    }
    ASSERT_EQ(range.size(), 8u);
    std::string limits;
    for (const auto& [name, lowHigh] : range)
        limits += name + " " + lowHigh.first + " " + lowHigh.second + " - -\n";
    test::WriteFile(dir / "at.txt", limits);

    const Ended decoded =
        Cli({"--station", "DL0AAA", "--limits", dir / "at.txt", "--export", "csv", log});
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find(", 0 red, 0 yellow alarms -> "), std::string::npos) << decoded.out;
    EXPECT_EQ(Count(test::ReadFile(dir / "p.alarms.csv"), "\n"), 1u) << limits;
    EXPECT_EQ(Count(Cli({"alarms", "--format", "csv"}).out, "\n"), 1u);
    const std::string passes = Cli({"passes", "--format", "csv"}).out;
    EXPECT_EQ(Count(passes, ",0,0\n"), 3u) << passes;
}

// Levels judged by an import, by relevel in SQL, and for an archive from before levels, agree.
TEST_P(ArchiveTest, LevelsAreJudgedAnewWhenTheLimitsChange) {
    const std::string a = SamplePass(dir, "a.kss", 3, 6);
    const std::string b = SamplePass(dir, "b.kss", 4, 2);
    // b's first pass.
    const std::string c = SamplePass(dir, "c.kss", 1, 2);
    test::WriteFile(dir / "crossed.txt", std::string(kCrossedLimits));
    test::WriteFile(dir / "none.txt", "# nothing is judged\n");
    ASSERT_EQ(Cli({"import", "--station", "X", "--limits", dir / "crossed.txt", a}).status, 0);
    const std::string judged = Cli({"passes", "--format", "csv"}).out;
    // The red and yellow columns of the first pass, which crosses.
    EXPECT_EQ(judged.find(",0,0\n"), std::string::npos) << judged;

    const Ended none = Cli({"relevel", "--limits", dir / "none.txt"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("0 red, 0 yellow"), std::string::npos) << none.out;
    EXPECT_EQ(Count(Cli({"passes", "--format", "csv"}).out, ",0,0\n"), 3u);
    // Without --limits an import keeps the archive's; with others it judges everything anew.
    EXPECT_EQ(Cli({"import", "--station", "Y", b}).status, 0);
    EXPECT_EQ(Count(Cli({"passes", "--format", "csv"}).out, ",0,0\n"), 7u);
    const Ended again = Cli({"import", "--station", "Y", "--limits", dir / "crossed.txt", b});
    EXPECT_NE(again.err.find("judged anew by " + dir / "crossed.txt"), std::string::npos)
        << again.err;
    const std::string both = Cli({"passes", "--format", "csv"}).out;
    ASSERT_EQ(Cli({"relevel", "--limits", dir / "none.txt"}).status, 0);
    ASSERT_EQ(Cli({"relevel", "--limits", dir / "crossed.txt"}).status, 0);
    EXPECT_EQ(Cli({"passes", "--format", "csv"}).out, both);
    for (const std::string& pass : {judged.substr(judged.find("\nX,") + 1, 40)})
        EXPECT_NE(both.find(pass), std::string::npos) << "X's passes stay as they were judged";

    // An archive from before levels: read as it is, then judged when an import brings it up.
    test::ExecArchiveSql(
        GetParam(), archive,
        "DROP VIEW telemetry; DROP TABLE hours; DROP TABLE channel_names; "
        "DROP INDEX receptions_heard; ALTER TABLE receptions DROP COLUMN heard_at; "
        "ALTER TABLE samples DROP COLUMN level; ALTER TABLE beacons DROP COLUMN "
        "red; ALTER TABLE beacons DROP COLUMN yellow; ALTER TABLE frames DROP "
        "COLUMN red; ALTER TABLE frames DROP COLUMN yellow; DROP TABLE limits; DROP TABLE outbox; "
        "UPDATE schema_version SET version = 2");
    const std::string before = Cli({"passes", "--format", "csv"}).out;
    EXPECT_EQ(Count(before, ",0,0\n"), 7u);
    const Ended oldAlarms = Cli({"alarms", "--limits", dir / "crossed.txt", "--format", "csv"});
    EXPECT_EQ(oldAlarms.status, 0) << oldAlarms.err;
    EXPECT_GT(Count(oldAlarms.out, "\n"), 1u);
    ASSERT_EQ(Cli({"import", "--station", "Y", "--limits", dir / "crossed.txt", c}).status, 0);
    EXPECT_EQ(Cli({"passes", "--format", "csv"}).out, both);
}

// Every channel line of the telemetry log, whatever its number (records carry numbers below 0
// and numbers no table names), has its row in both exports and the archive, in order.
// Judging anew and queueing an outbox change rows of whole tables in one statement each: an
// archive of months (here 300 passes) is judged and queued too.
TEST_P(ArchiveTest, AnArchiveOfMonthsIsJudgedAnew) {
    // Most values yellow, many red: each statement changes rows all over its table.
    test::WriteFile(dir / "crossed.txt",
                    "PCU_BAT_V        12.6  14.2  12.5  14.6\n"
                    "battery_voltage  12.6  14.2  12.5  14.6\n"
                    "TMP_BAT          0     10    -10   20\n");
    test::WriteFile(dir / "none.txt", "# nothing is judged\n");
    ASSERT_EQ(Cli({"import", "--station", "X", "--limits", dir / "none.txt",
                   SamplePass(dir, "months.kss", 300, 7)})
                  .status,
              0);
    const Ended crossed = Cli({"relevel", "--limits", dir / "crossed.txt"});
    ASSERT_EQ(crossed.status, 0) << crossed.err;
    EXPECT_EQ(crossed.out.find(" 0 red"), std::string::npos) << crossed.out;
    const Ended back = Cli({"import", "--station", "Y", "--limits", dir / "none.txt",
                            SamplePass(dir, "one.kss", 1, 8)});
    ASSERT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("judged anew"), std::string::npos) << back.err;
    EXPECT_EQ(Count(Cli({"passes", "--format", "csv"}).out, ",0,0\n"), 301u);

    // Every frame of the months queued for a server, marked, then queued again to resend.
    auto store = OpenArchive(archive, ArchiveAccess::Import);
    const std::string server = "https://sids.example/";
    const std::uint64_t waiting = store->QueueOutbox(server, "X", 0, UINT32_MAX, false, {});
    EXPECT_GT(waiting, 60'000u);
    test::ExecArchiveSql(GetParam(), archive, "UPDATE outbox SET state = 1");
    EXPECT_EQ(store->QueueOutbox(server, "X", 0, UINT32_MAX, false, {}), 0u);
    EXPECT_EQ(store->QueueOutbox(server, "X", 0, UINT32_MAX, true, {}), waiting);
}

TEST_P(ArchiveTest, EveryChannelLineHasItsSampleRow) {
    std::size_t negative = 0;
    std::uint64_t before = 0;  // samples in the archive
    for (int seed : {1, 2, 3, 7, 11}) {
        const std::string log = dir / ("s" + std::to_string(seed) + ".kss");
        ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--odd-channels", "--seed", std::to_string(seed),
                              "--passes", "2", log},
                             dir)
                      .status,
                  0);
        const std::string base = log.substr(0, log.size() - 4);
        const Ended e = Cli({"--station", "DL0ABC", "--export", "csv", "--export", "jsonl", log});
        ASSERT_EQ(e.status, 0) << e.err;
        std::vector<std::string> lined, csv, jsonl;
        for (const std::string& line : test::MemoryRun::SplitLines(test::ReadFile(base + ".tlm"))) {
            const auto at = line.find("]Ch ");
            if (at == std::string::npos) continue;
            std::string number = line.substr(at + 4, line.find(':', at) - at - 4);
            number.erase(number.find_last_not_of(' ') + 1);  // padded to four places
            lined.push_back(number);
            negative += lined.back()[0] == '-';
        }
        std::istringstream rows(test::ReadFile(base + ".samples.csv"));
        std::string row;
        std::getline(rows, row);
        while (std::getline(rows, row)) {
            // time,frame,subtype,channel,...
            std::istringstream cells(row);
            std::string cell;
            for (int i = 0; i < 4; ++i) std::getline(cells, cell, ',');
            csv.push_back(cell);
        }
        std::istringstream json(test::ReadFile(base + ".samples.jsonl"));
        while (std::getline(json, row)) {
            const auto at = row.find("\"channel\":") + 10;
            jsonl.push_back(row.substr(at, row.find(',', at) - at));
        }
        EXPECT_EQ(csv, lined) << log;
        EXPECT_EQ(jsonl, lined) << log;
        const std::uint64_t stored = Rows(*OpenArchive(archive, ArchiveAccess::Read), "samples");
        EXPECT_EQ(stored - before, lined.size()) << log;
        before = stored;
    }
    EXPECT_GT(negative, 0u) << "no log had a channel below 0";
}

TEST_P(ArchiveTest, SeriesOfTheBatteryEqualsTheReport) {
    const std::string a = SamplePass(dir, "a.kss", 3, 4);
    ASSERT_EQ(Cli({"--station", "DL0AAA", "--decimal-separator", ".", a}).status, 0);
    std::vector<std::string> reported;
    std::istringstream report(test::ReadFile(dir / "a.txt"));
    for (std::string line; std::getline(report, line);)
        if (line.rfind("Power VBattery    : ", 0) == 0) reported.push_back(line.substr(20, 5));

    const Ended series = Cli({"series", "battery_voltage", "--format", "csv"});
    ASSERT_EQ(series.status, 0) << series.err;
    std::vector<std::string> stored;
    std::istringstream rows(series.out);
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "time,name,channel,raw,value,unit,text");
    while (std::getline(rows, line)) {
        // time,name,channel,raw,value,unit,text
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
        stored.push_back(TwoPlaceText(std::stod(cells.at(4)), '.'));
        EXPECT_EQ(cells.at(5), "V");
    }
    EXPECT_EQ(stored, reported);

    // A channel by name and by number, within a time window.
    const Ended byName =
        Cli({"series", "PCU_BAT_V", "--to", "2026-03-14T10:10:00Z", "--format", "jsonl"});
    const Ended byNumber =
        Cli({"series", "2001", "--to", "2026-03-14T10:10:00Z", "--format", "jsonl"});
    EXPECT_EQ(byName.out, byNumber.out);
    EXPECT_NE(byName.out.find(R"("name":"PCU_BAT_V","channel":2001)"), std::string::npos);
    EXPECT_EQ(byName.out.find("T10:1"), std::string::npos) << "after --to";
    EXPECT_EQ(Cli({"series", "NO_SUCH"}).status, 1);
}

// Drawing reads the rows in the database's order; it must pick what thinning the series in
// time order picks, whatever the span, station or kind of series.
TEST_P(ArchiveTest, SeriesForDrawingIsTheOrderedSeriesThinned) {
    // Two stations sharing the start of a pass, so that their filters differ.
    const std::string a = SamplePass(dir, "a.kss", 6, 3);
    const std::string aBytes = test::ReadFile(a);
    test::WriteFile(dir / "b.kss", aBytes.substr(0, aBytes.find('\xC0', aBytes.size() / 3)) +
                                       test::ReadFile(SamplePass(dir, "c.kss", 4, 8)));
    ASSERT_EQ(Cli({"import", "--station", "DL0AAA", a}).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "OK1BBB", dir / "b.kss"}).status, 0);
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    struct Case {
        const char* name;
        std::optional<std::uint32_t> from, to;
        std::optional<std::string> station;
        int columns;
    };
    const std::uint32_t day = 1773446400;  // 2026-03-14
    const Case cases[] = {
        {"battery_voltage", {}, {}, {}, 7},
        {"battery_voltage", {}, {}, {}, 5000},
        {"PCU_BAT_V", {}, {}, {}, 3},
        {"2001", day + 36000, day + 36300, {}, 20},
        {"power_current", day, {}, "ok1bbb", 9},
        {"PCU_BAT_V", {}, day + 86400 * 3, "DL0AAA", 40},
        {"PCU_BAT_V", day, day + 1, {}, 40},  // no sample in the span
    };
    for (const Case& c : cases) {
        const SeriesQuery q{c.name, c.from, c.to, c.station};
        std::vector<std::pair<std::uint32_t, double>> ordered;
        store->Series(q, [&](const SeriesPoint& p) {
            if (p.value) ordered.emplace_back(p.time, *p.value);
        });
        // A server thins without reading which frame a value came in: the values of one second
        // follow each other smallest first there.
        if (GetParam() == "postgres") std::stable_sort(ordered.begin(), ordered.end());
        ThinnedPoints expected;
        if (!ordered.empty()) {
            const double from = c.from ? *c.from : ordered.front().first;
            const double to = c.to ? *c.to : ordered.back().first;
            DrawingColumns inOrder(from, std::max(to, from + 1), c.columns);
            for (std::size_t i = 0; i < ordered.size(); ++i)
                inOrder.Add(PointOrder{ordered[i].first, static_cast<std::int64_t>(i), 0},
                            ordered[i].second);
            expected = inOrder.Points();
        }
        const ThinnedPoints drawn = store->SeriesForDrawing(q, c.columns);
        EXPECT_EQ(drawn.times, expected.times) << c.name << " " << c.columns;
        ASSERT_EQ(drawn.values.size(), expected.values.size()) << c.name << " " << c.columns;
        for (std::size_t i = 0; i < drawn.values.size(); ++i)
            EXPECT_TRUE(drawn.values[i] == expected.values[i] ||
                        (std::isnan(drawn.values[i]) && std::isnan(expected.values[i])))
                << c.name << " " << c.columns << " point " << i;
    }
    EXPECT_GT(store->SeriesForDrawing({"battery_voltage", {}, {}, {}}, 5000).times.size(), 100u);
}

TEST_P(ArchiveTest, NewerSchemaIsRefusedUntouched) {
    const std::string a = SamplePass(dir, "a.kss", 1, 1);
    ASSERT_EQ(Cli({"import", "--station", "X", a}).status, 0);
    // 2^32 + 1 must not pass for 1 (a server's INTEGER column cannot hold it).
    std::vector<std::string> versions{"99"};
    if (GetParam() == "sqlite") versions.push_back("4294967297");
    for (const std::string& version : versions) {
        test::ExecArchiveSql(GetParam(), archive, "UPDATE schema_version SET version = " + version);
        const std::string before = test::ArchiveFingerprint(GetParam(), archive);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"import", "--station", "Y", a},
              std::vector<std::string>{"passes"}}) {
            const Ended e = Cli(args);
            EXPECT_EQ(e.status, 1);
            EXPECT_NE(e.err.find("newer version of this program (schema " + version),
                      std::string::npos)
                << e.err;
        }
        EXPECT_EQ(test::ArchiveFingerprint(GetParam(), archive), before);
    }
}

// A station's reception of a frame counts once, whichever of its logs brought it: a log
// imported while it grew and again when whole, or a capture stored live (and cut off without
// its final hash) and then imported.
TEST_P(ArchiveTest, AStationHearsAFrameOnce) {
    const std::string whole = SamplePass(dir, "whole.kss", 1, 1);
    const std::string bytes = test::ReadFile(whole);
    std::size_t cut = bytes.size() / 2;
    while (bytes[cut] == '\xC0' || bytes[cut - 1] == '\xC0') ++cut;  // inside a frame
    test::WriteFile(dir / "grow.kss", bytes.substr(0, cut));
    ASSERT_EQ(Cli({"import", "--station", "DL0ABC", dir / "grow.kss"}).status, 0);
    test::WriteFile(dir / "grow.kss", bytes);
    ASSERT_EQ(Cli({"import", "--station", "DL0ABC", dir / "grow.kss"}).status, 0);
    {
        auto store = OpenArchive(archive, ArchiveAccess::Import);
        std::vector<FrameRow> frames = FramesOf(whole);
        ASSERT_TRUE(store->BeginLog(LogIdentity{"OK1XYZ", whole, 0, "capture:" + whole, {}}));
        store->StoreFrames(frames);
        store->CommitLog();
    }
    const Ended e = Cli({"import", "--station", "OK1XYZ", whole});
    ASSERT_EQ(e.status, 0) << e.err;

    // What each station importing the whole log once stores.
    test::TempDir other;
    const std::string reference = ImportedOnce(other, whole, {"DL0ABC", "OK1XYZ"});
    ExpectSameRows(reference);
    auto want = OpenArchive(reference, ArchiveAccess::Read);
    EXPECT_EQ(PassRows(*want).front(), "DL0ABC 1773482404-1773483298 216/57/333 new 216");
}

// A log that holds its frames twice stores each of them once, as first heard, though both
// copies come in the same batch: a capture written out twice, and each frame sent twice in a
// row (both copies in one statement).
TEST_P(ArchiveTest, AFrameTwiceInOneLogIsStoredOnce) {
    const std::string whole = SamplePass(dir, "whole.kss", 1, 1);
    const std::string bytes = test::ReadFile(whole);
    std::string inARow;
    for (std::size_t start = bytes.find('\xC0'), end; start != std::string::npos; start = end) {
        end = bytes.find('\xC0', start + 1);
        if (end == std::string::npos) break;
        const std::string frame = bytes.substr(start, end - start + 1);
        if (frame.size() > 2) inARow += frame + frame;
    }
    test::WriteFile(dir / "twice.kss", bytes + bytes);
    test::WriteFile(dir / "in-a-row.kss", inARow);
    test::TempDir other;
    const std::string reference = ImportedOnce(other, whole, {"DL0ABC"});
    // The receptions' offsets and first hearings, summed.
    auto receptions = [](const std::string& path) {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT sum(log_offset), sum(first_heard) FROM receptions", -1, &st,
                           nullptr);
        std::pair<std::int64_t, std::int64_t> sums{-1, -1};
        if (sqlite3_step(st) == SQLITE_ROW)
            sums = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        sqlite3_finalize(st);
        sqlite3_close(db);
        return sums;
    };
    for (const char* log : {"twice.kss", "in-a-row.kss"}) {
        SCOPED_TRACE(log);
        test::TempDir fresh;
        archive = test::FreshArchive(GetParam(), fresh);
        const Ended e = Cli({"import", "--station", "DL0ABC", dir / log});
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_NE(e.out.find(": 216 frames (216 new), 57 new beacon frames, 333 new samples"),
                  std::string::npos)
            << e.out;
        ExpectSameRows(reference);
        if (GetParam() != "sqlite") continue;
        if (std::string(log) == "twice.kss") {
            // The receptions are those of the first copy.
            EXPECT_EQ(receptions(archive), receptions(reference));
        } else {
            EXPECT_EQ(receptions(archive).second, 216);
        }
    }
}

// A live capture is stored beside its decoding: another writer holding the archive is said at
// once and waited out, and a capture that ends while the archive is still held ends at once,
// saying what was not stored.
TEST_P(ArchiveTest, LiveStoringNeverWaitsForTheArchive) {
    auto store = OpenArchive(archive, ArchiveAccess::Import);
    std::function<void()> release;
    auto hold = [&] { release = HoldArchive(GetParam(), archive); };
    std::mutex mutex;
    std::vector<std::string> notices;
    LiveStoring live;
    live.notice = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        notices.push_back(text);
    };
    live.lockWait = std::chrono::milliseconds(100);
    live.retryAfter = std::chrono::milliseconds(100);
    auto noticed = [&](const std::string& what) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard lock(mutex);
                for (const std::string& n : notices)
                    if (n.find(what) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    auto decode = [](ArchiveImport& import, const std::string& log) {
        RunOptions options;
        options.textOutputs = false;
        options.sinks = {&import.Sink(0)};
        test::Decode(log, options);
    };

    const std::string first = SamplePass(dir, "first.kss", 2, 3);
    hold();
    LogImportResult result;
    {
        ArchiveImport import(
            *store, {LogIdentity{"LIVE", first, 0, "capture:" + first, {}}},
            [&](std::size_t, const LogImportResult& r) { result = r; }, live);
        decode(import, first);
        EXPECT_TRUE(noticed("the archive is not being written")) << "said at once";
        release();
        EXPECT_TRUE(noticed("the archive is written again"));
        import.SetFinalHash(0, HashFile(first));
        import.Finish(0);
        import.Wait();
    }
    EXPECT_EQ(result.outcome, LogImportResult::Outcome::Stored) << result.error;
    std::set<std::string> distinct;
    for (const FrameRow& f : FramesOf(first)) distinct.insert(f.bytes);
    EXPECT_EQ(result.stored.frames, distinct.size());

    const std::string second = SamplePass(dir, "second.kss", 1, 4);
    hold();
    const auto start = std::chrono::steady_clock::now();
    {
        ArchiveImport import(
            *store, {LogIdentity{"LIVE", second, 0, "capture:" + second, {}}},
            [&](std::size_t, const LogImportResult& r) { result = r; }, live);
        decode(import, second);
        import.Finish(0);
        import.Wait();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    release();
    EXPECT_LT(seconds, 2.0) << "ending the capture waited for the archive";
    EXPECT_EQ(result.outcome, LogImportResult::Outcome::Failed);
    EXPECT_NE(result.error.find("frames not stored in the archive"), std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find("novarik-cli import " + second), std::string::npos);
    store.reset();
    const Ended later = Cli({"import", "--station", "LIVE", second});
    EXPECT_EQ(later.status, 0) << later.err;
    distinct.clear();
    for (const FrameRow& f : FramesOf(second)) distinct.insert(f.bytes);
    EXPECT_NE(later.out.find("(" + std::to_string(distinct.size()) + " new)"), std::string::npos)
        << later.out;
}

// An import that waits for another says so after a second, and then goes on.
TEST_P(ArchiveTest, AnImportThatWaitsSaysSo) {
    const std::string log = SamplePass(dir, "a.kss", 1, 1);
    OpenArchive(archive, ArchiveAccess::Import);  // made, so that it can be held
    const auto release = HoldArchive(GetParam(), archive);
    const test::Started s =
        test::Spawn({NOVARIK_CLI, "import", "--archive", archive, "--station", "X", log}, dir);
    EXPECT_TRUE(test::WaitUntil([&] {
        return test::ReadFile(s.errPath).find("waiting for another import") != std::string::npos;
    }));
    release();
    const Ended e = test::Reap(s);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_NE(e.err.find("novarik-cli: waiting for another import of "), std::string::npos)
        << e.err;
    EXPECT_NE(e.out.find("stored in"), std::string::npos) << e.out;
}

// A log's name need not be UTF-8; a server that takes only UTF-8 text gets it escaped.
TEST_P(ArchiveTest, LogNamesThatAreNotUtf8AreStored) {
    const std::string log = SamplePass(dir, "pass\xff\xfe.kss", 1, 1);
    const Ended e = Cli({"import", "--station", "X", log});
    EXPECT_EQ(e.status, 0) << e.err;
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    EXPECT_EQ(Rows(*store, "logs"), 1u);
    EXPECT_EQ(ArchivedPath(log), (dir / "pass\\xFF\\xFE.kss"));
    EXPECT_EQ(ArchivedPath("\xc3\xa9t\xc3\xa9/\xe2\x82\xac.kss"),
              "\xc3\xa9t\xc3\xa9/\xe2\x82\xac.kss");
    EXPECT_EQ(ArchivedPath("a\xc3(\xed\xa0\x80"), "a\\xC3(\\xED\\xA0\\x80");
}

TEST_P(ArchiveTest, KilledImportLeavesTheLogsBeforeIt) {
    const std::string small = SamplePass(dir, "small.kss", 1, 1);
    const std::string large = SamplePass(dir, "large.kss", 1500, 2);
    ASSERT_EQ(Cli({"import", "--station", "X", small}).status, 0);
    std::string digest;
    {
        auto store = OpenArchive(archive, ArchiveAccess::Read);
        digest = store->ContentDigest();
    }
    const test::Started s =
        test::Spawn({NOVARIK_CLI, "import", "--archive", archive, "--station", "X", large}, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::kill(s.pid, SIGKILL);
    test::Reap(s);
    test::CheckArchiveIntegrity(GetParam(), archive);
    {
        auto store = OpenArchive(archive, ArchiveAccess::Read);
        EXPECT_EQ(store->ContentDigest(), digest);
        EXPECT_EQ(Rows(*store, "logs"), 1u);
    }
    const Ended again = Cli({"import", "--station", "X", large});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("stored in"), std::string::npos);
}

TEST_P(ArchiveTest, ImportsSideBySideBothSucceed) {
    std::vector<test::Started> running;
    for (int i = 0; i < 2; ++i) {
        const std::string log = SamplePass(dir, "p" + std::to_string(i) + ".kss", 40, i + 1);
        running.push_back(test::Spawn({NOVARIK_CLI, "import", "--archive", archive, "--station",
                                       "S" + std::to_string(i), log},
                                      dir, {}, dir / ("out" + std::to_string(i))));
    }
    for (const test::Started& s : running) {
        const Ended e = test::Reap(s);
        EXPECT_EQ(e.status, 0) << e.err;
    }
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    EXPECT_EQ(Rows(*store, "logs"), 2u);
}

// A log that joins two of a station's passes makes them one: the passes are made anew around
// it, the same rule on every backend. One station imports three passes whole; another gets them
// as two logs cut in the middle pass, the later log first.
TEST_P(ArchiveTest, PassesAreMadeAnewWhenALogJoinsThem) {
    const std::string whole = SamplePass(dir, "whole.kss", 3, 5);
    const std::string bytes = test::ReadFile(whole);
    // Cut at a FEND, which both halves keep: each frame stays whole in one of them.
    const std::size_t cut = bytes.find('\xC0', bytes.size() / 2);
    ASSERT_NE(cut, std::string::npos);
    test::WriteFile(dir / "first.kss", bytes.substr(0, cut + 1));
    test::WriteFile(dir / "second.kss", bytes.substr(cut));
    ASSERT_EQ(Cli({"import", "--station", "DL0AAA", whole}).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "OK1BBB", dir / "second.kss"}).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "OK1BBB", dir / "first.kss"}).status, 0);
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    std::map<std::string, std::vector<std::string>> passes;
    for (const PassSummary& p : store->Passes())
        passes[p.station].push_back(std::to_string(p.start) + "-" + std::to_string(p.end) + " " +
                                    std::to_string(p.frames) + " " + std::to_string(p.beacons) +
                                    " " + std::to_string(p.samples));
    EXPECT_EQ(passes["DL0AAA"].size(), 3u);
    EXPECT_EQ(passes["OK1BBB"], passes["DL0AAA"]);
}

// Every answer the archive gives, as the query commands print them, and (with `drawn`) each
// channel's and field's whole-span numbers as the dashboard draws them from hours.
std::string Answers(ArchiveTest& t, const std::string& archive, bool drawn = true) {
    std::string all;
    for (const char* format : {"csv", "jsonl"}) {
        for (std::vector<std::string> q : {std::vector<std::string>{"channels"},
                                           {"passes"},
                                           {"alarms"},
                                           {"alarms", "--station", "OK1XYZ"},
                                           {"series", "PCU_BAT_V"},
                                           {"series", "battery_voltage"},
                                           {"series", "status1.11"},
                                           {"series", "--station", "OK1XYZ", "TMP_BAT"}}) {
            q.insert(q.end(), {"--format", format});
            const Ended e = t.Run(q);
            EXPECT_EQ(e.status, 0) << e.err;
            all += e.out;
        }
    }
    if (!drawn) return all;
    auto store = OpenArchive(archive, ArchiveAccess::Read);
    for (const char* name : {"PCU_BAT_V", "TMP_BAT", "battery_voltage", "power_current"}) {
        std::map<std::uint32_t, DrawingBucket> hours;
        store->NumbersSince(SeriesQuery{name, {}, {}, {}}, 0,
                            [&](const PointOrder& at, double value) {
                                hours[at.time / kHourSeconds].Add(at, value);
                            });
        for (const auto& [hour, bucket] : hours)
            bucket.ForEach([&, h = hour](const DrawingBucket::Point& p) {
                all += std::string(name) + " " + std::to_string(h) + " " +
                       std::to_string(p.at.time) + " " + std::to_string(p.at.frame) + " " +
                       std::to_string(p.at.seq) + " " + Exact(p.value) + "\n";
            });
    }
    return all;
}

// An archive of the version before hours, as that version left it.
void MakeVersionFive(const std::string& backend, const std::string& archive) {
    test::ExecArchiveSql(backend, archive,
                         "DROP VIEW telemetry; DROP TABLE hours; DROP TABLE channel_names; "
                         "UPDATE schema_version SET version = 5");
}

// Hours summed as imports store frames, hours summed from the stored rows when an older archive
// is brought up to date, and the rows themselves all answer alike; a migration killed before it
// commits leaves the older archive whole.
TEST_P(ArchiveTest, HoursAnswerAsTheRowsDoBeforeAndAfterTheMigration) {
    const std::string a = SamplePass(dir, "a.kss", 6, 3);
    const std::string b = SamplePass(dir, "b.kss", 6, 4);
    const std::string c = SamplePass(dir, "c.kss", 1, 5);
    test::WriteFile(dir / "crossed.txt", std::string(kCrossedLimits));
    // Two stations with frames in common, levels, an outbox and a live station's heard times.
    ASSERT_EQ(Cli({"import", "--station", "DL0ABC", "--limits", dir / "crossed.txt", a, b}).status,
              0);
    ASSERT_EQ(Cli({"import", "--station", "OK1XYZ", b, SamplePass(dir, "d.kss", 2, 6)}).status, 0);
    test::ExecArchiveSql(
        GetParam(), archive,
        "UPDATE receptions SET heard_at = time * 1000 + 250 WHERE log_offset < 500; INSERT INTO "
        "outbox (server, frame_id, station_id, time, state) SELECT 'https://sids.example/', "
        "frame_id, min(station_id), min(time), 1 FROM receptions WHERE time IS NOT NULL AND "
        "log_offset < 900 GROUP BY frame_id");
    std::string digest;
    {
        auto store = OpenArchive(archive, ArchiveAccess::Read);
        digest = store->ContentDigest();
        EXPECT_GT(Rows(*store, "hours"), 0u);
    }
    EXPECT_NE(test::ArchiveText(GetParam(), archive, "SELECT sum(red) + sum(yellow) FROM hours"),
              "0\n");
    const std::string answers = Answers(*this, archive);
    EXPECT_NE(answers.find("battery_voltage "), std::string::npos);
    // A server without hours sums each hour up itself, ordering the values of one second by
    // value rather than as they came: its drawn points may differ among values of one second.
    const bool drawnAlike = GetParam() == "sqlite";
    const std::string asked = drawnAlike ? answers : Answers(*this, archive, false);

    MakeVersionFive(GetParam(), archive);
    EXPECT_EQ(Answers(*this, archive, drawnAlike), asked) << "version 5 read as it is";

    // Killed inside the migration's transaction: still version 5, every row as it was.
    const test::Started killed =
        test::Spawn({NOVARIK_CLI, "import", "--archive", archive, "--station", "OK1XYZ", c}, dir,
                    test::WithEnv({{"NOVARIK_TEST_KILL_IN_MIGRATION", "1"}}));
    EXPECT_NE(test::Reap(killed).status, 0);
    test::CheckArchiveIntegrity(GetParam(), archive);
    EXPECT_EQ(Answers(*this, archive, drawnAlike), asked) << "a killed migration";
    EXPECT_NE(Run({"import", "--station", "OK1XYZ", b}).out.find("already in"), std::string::npos);

    // Brought up to date: the hours made from the rows are those the imports kept.
    EXPECT_EQ(OpenArchive(archive, ArchiveAccess::Read)->ContentDigest(), digest);
    EXPECT_EQ(Answers(*this, archive), answers) << "version 6 made from version 5";

    // Judged anew, the hours' levels follow; judged as before, they are as they were.
    test::WriteFile(dir / "none.txt", "# nothing is judged\n");
    ASSERT_EQ(Cli({"relevel", "--limits", dir / "none.txt"}).status, 0);
    EXPECT_EQ(test::ArchiveText(GetParam(), archive, "SELECT sum(red) + sum(yellow) FROM hours"),
              "0\n");
    ASSERT_EQ(Cli({"relevel", "--limits", dir / "crossed.txt"}).status, 0);
    EXPECT_EQ(OpenArchive(archive, ArchiveAccess::Read)->ContentDigest(), digest);
}

// The README's queries run as they are written: the sqlite3 shell's on SQLite (and its list of
// tables is the archive's), the Grafana panel's on PostgreSQL with the time macro expanded.
TEST_P(ArchiveTest, TheReadmesQueriesRun) {
    ASSERT_EQ(Cli({"import", "--station", "DL0ABC", SamplePass(dir, "a.kss", 2, 3)}).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "OK1XYZ", SamplePass(dir, "b.kss", 2, 4)}).status, 0);
    std::vector<std::string> readme;
    std::istringstream text(test::ReadFile(NOVARIK_README));
    for (std::string line; std::getline(text, line);) readme.push_back(line);
    std::vector<std::string> queries;
    std::set<std::string> listed;
    const std::string prompt = "sqlite> ";
    for (std::size_t i = 0; i < readme.size(); ++i) {
        if (GetParam() == "sqlite" && readme[i].rfind(prompt + "SELECT", 0) == 0)
            queries.push_back(readme[i].substr(prompt.size()));
        if (readme[i] == prompt + ".tables")
            for (std::size_t k = i + 1; k < readme.size() && readme[k].rfind(prompt, 0) != 0; ++k) {
                std::istringstream names(readme[k]);
                for (std::string name; names >> name;) listed.insert(name);
            }
        if (GetParam() == "postgres" && readme[i] == "```sql") {
            std::string sql;
            for (std::size_t k = i + 1; k < readme.size() && readme[k] != "```"; ++k)
                sql += readme[k] + " ";
            const std::string macro = "$__unixEpochFilter(time)";
            if (const auto at = sql.find(macro); at != std::string::npos)
                sql.replace(at, macro.size(), "time BETWEEN 0 AND 4102444800");
            queries.push_back(sql);
        }
    }
    ASSERT_FALSE(queries.empty());
    for (const std::string& sql : queries)
        EXPECT_NE(test::ArchiveText(GetParam(), archive, sql), "") << sql;
    if (GetParam() != "sqlite") return;
    std::set<std::string> tables;
    std::istringstream names(test::ArchiveText(GetParam(), archive,
                                               "SELECT name FROM sqlite_master WHERE type IN "
                                               "('table', 'view') AND name NOT LIKE 'sqlite_%'"));
    for (std::string name; std::getline(names, name);) tables.insert(name);
    EXPECT_EQ(listed, tables);
}

INSTANTIATE_TEST_SUITE_P(Backends, ArchiveTest, ::testing::ValuesIn(test::ArchiveBackends()),
                         [](const auto& info) { return info.param; });

// Four stations importing overlapping logs into one server at once store what importing them
// one after the other into SQLite stores.
TEST(PostgresArchive, StationsImportingAtOnceAgreeWithOneAfterTheOther) {
    const auto backends = test::ArchiveBackends();
    if (std::find(backends.begin(), backends.end(), "postgres") == backends.end())
        GTEST_SKIP() << "no PostgreSQL server for the tests (scripts/test starts one)";
    test::TempDir dir;
    const std::string whole = test::ReadFile(SamplePass(dir, "all.kss", 12, 5));
    // A network of stations, each of which heard an overlapping stretch of the same passes.
    constexpr int kStations = 20;
    std::vector<std::string> logs;
    for (int i = 0; i < kStations; ++i) {
        const std::size_t from = whole.find('\xC0', whole.size() * i / (kStations + 6));
        const std::size_t to = whole.find('\xC0', whole.size() * (i + 7) / (kStations + 6));
        logs.push_back(dir / ("s" + std::to_string(i) + ".kss"));
        test::WriteFile(logs.back(), whole.substr(from, to == std::string::npos ? std::string::npos
                                                                                : to - from));
    }
    const std::string server = test::FreshArchive("postgres", dir);
    std::vector<test::Started> running;
    for (int i = 0; i < kStations; ++i)
        running.push_back(test::Spawn({NOVARIK_CLI, "import", "--archive", server, "--station",
                                       "ST" + std::to_string(i), logs[static_cast<std::size_t>(i)]},
                                      dir, {}, dir / ("out" + std::to_string(i))));
    for (const test::Started& s : running) {
        const Ended e = test::Reap(s);
        EXPECT_EQ(e.status, 0) << e.err;
    }
    const std::string file = dir / "sequential.sqlite";
    for (int i = 0; i < kStations; ++i)
        ASSERT_EQ(test::Exec({NOVARIK_CLI, "import", "--archive", file, "--station",
                              "ST" + std::to_string(i), logs[static_cast<std::size_t>(i)]},
                             dir)
                      .status,
                  0);
    auto shared = OpenArchive(server, ArchiveAccess::Read);
    auto alone = OpenArchive(file, ArchiveAccess::Read);
    for (const char* table :
         {"frames", "receptions", "passes", "beacons", "samples", "logs", "hours"})
        EXPECT_EQ(Rows(*shared, table), Rows(*alone, table)) << table;
    std::uint64_t firstHeard = 0;
    for (const PassSummary& p : shared->Passes()) firstHeard += p.newFrames;
    EXPECT_EQ(firstHeard, Rows(*shared, "frames")) << "each frame is new exactly once";
    // Each station's passes as it heard them, whoever stored a frame first.
    auto heard = [](ArchiveStore& store) {
        std::vector<std::string> rows = PassRows(store);
        for (std::string& row : rows) row.erase(row.find(" new "));
        return rows;
    };
    EXPECT_EQ(heard(*shared), heard(*alone));
    auto summed = [](ArchiveStore& store) {
        std::string all;
        for (const ChannelSummary& c : store.Channels())
            all += c.name + " " + std::to_string(c.count) + " " + std::to_string(c.first) + " " +
                   std::to_string(c.last) + " " + Exact(c.min.value_or(0)) + " " +
                   Exact(c.lastValue.value_or(0)) + "\n";
        return all;
    };
    EXPECT_EQ(summed(*shared), summed(*alone));
}

// A server connection lost in the middle of a log leaves nothing of that log.
TEST(PostgresArchive, LostConnectionLeavesNothingOfTheLog) {
    const auto backends = test::ArchiveBackends();
    if (std::find(backends.begin(), backends.end(), "postgres") == backends.end())
        GTEST_SKIP() << "no PostgreSQL server for the tests (scripts/test starts one)";
    test::TempDir dir;
    const std::string server = test::FreshArchive("postgres", dir);
    const std::string small = SamplePass(dir, "small.kss", 1, 1);
    const std::string large = SamplePass(dir, "large.kss", 400, 2);
    ASSERT_EQ(test::Exec({NOVARIK_CLI, "import", "--archive", server, "--station", "X", small}, dir)
                  .status,
              0);
    std::string digest;
    {
        auto store = OpenArchive(server, ArchiveAccess::Read);
        digest = store->ContentDigest();
    }
    const test::Started s =
        test::Spawn({NOVARIK_CLI, "import", "--archive", server, "--station", "X", large}, dir);
    // Cut the importer off once it is writing.
    const std::string db = server.substr(server.rfind("dbname=") + 7);
    const std::string base = std::getenv("NOVARIK_TEST_POSTGRES");
    bool cut = false;
    for (int i = 0; i < 400 && !cut; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cut = test::PostgresText(base + " dbname=postgres",
                                 "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                                 "datname = '" +
                                     db +
                                     "' AND pid <> pg_backend_pid() AND (query "
                                     "LIKE 'COPY%' OR query LIKE 'INSERT%')")
                  .find('t') != std::string::npos;
    }
    const Ended e = test::Reap(s);
    ASSERT_TRUE(cut) << "the import ended before it could be cut off";
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(e.err.find("connection"), std::string::npos) << e.err;
    EXPECT_NE(e.out.find("not stored"), std::string::npos) << e.out << e.err;
    {
        auto store = OpenArchive(server, ArchiveAccess::Read);
        EXPECT_EQ(store->ContentDigest(), digest);
    }
    const Ended again =
        test::Exec({NOVARIK_CLI, "import", "--archive", server, "--station", "X", large}, dir);
    EXPECT_EQ(again.status, 0) << again.err;
}

// A location that is not a server's is never a file path, and no message shows a password.
TEST(ArchiveLocation, LookalikesAndUnparsableLocationsAreRefused) {
    test::TempDir dir;
    const std::string log = SamplePass(dir, "a.kss", 1, 1);
    const std::string secret = "s3cr3t";
    const std::string cases[] = {
        "postgresql://u:50%off" + secret + "@host/db",
        "postgresql://u:" + secret + "@[host/db",
        "password=my " + secret + " host=h",
        "host=h sslpassword=" + secret,
        "POSTGRESQL://u:" + secret + "@host/db",
        "postgresql:/u:" + secret + "@host/db",
        "Host=h password=" + secret,
        "file:" + secret + ".sqlite",
    };
    const auto before = fs::directory_iterator(dir.Path());
    std::set<std::string> files;
    for (const auto& e : before) files.insert(e.path().filename());
    for (const std::string& location : cases)
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{NOVARIK_CLI, "passes", "--archive", location},
              std::vector<std::string>{NOVARIK_CLI, "import", "--archive", location, "--station",
                                       "X", log}}) {
            const Ended e = test::Exec(args, dir);
            EXPECT_EQ(e.status, 1) << location;
            EXPECT_EQ(e.err.find(secret), std::string::npos) << e.err;
            EXPECT_EQ(e.out.find(secret), std::string::npos) << e.out;
            EXPECT_FALSE(e.err.empty());
        }
    // The refused location is named whole but for its password, port too.
    const Ended named = test::Exec(
        {NOVARIK_CLI, "passes", "--archive", "host=db.example port=5433 dbname=team password=" + secret},
        dir);
    EXPECT_NE(named.err.find("postgresql://db.example:5433/team: a password on the command line"),
              std::string::npos)
        << named.err;
    // Nor are folders made for a path the user gave; only the default location gets them.
    const Ended deep = test::Exec(
        {NOVARIK_CLI, "import", "--archive", dir / "new/sub/a.sqlite", "--station", "X", log}, dir);
    EXPECT_EQ(deep.status, 1);
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(dir.Path())) after.insert(e.path().filename());
    after.erase("stdout.txt");
    after.erase("stderr.txt");
    files.erase("stdout.txt");
    files.erase("stderr.txt");
    EXPECT_EQ(after, files);
    const std::string xdg = dir / "xdg";
    const Ended byDefault = test::Exec({NOVARIK_CLI, "import", "--station", "X", log}, dir,
                                       test::WithEnv({{"XDG_DATA_HOME", xdg}}));
    EXPECT_EQ(byDefault.status, 0) << byDefault.err;
    EXPECT_TRUE(fs::exists(dir / "xdg/novarik/archive.sqlite"));
}

// CI always has a server: a missing one is a fault of the test set-up, not a reason to skip.
TEST(ArchiveBackendsInCi, PostgresIsThere) {
    if (std::getenv("CI") == nullptr) GTEST_SKIP() << "not in CI";
    const auto backends = test::ArchiveBackends();
    EXPECT_NE(std::find(backends.begin(), backends.end(), "postgres"), backends.end())
        << "scripts/test starts a PostgreSQL server for the tests";
}

// What only a file can show.
TEST(SqliteArchive, OddFilesAreRefusedWithTheirPath) {
    test::TempDir dir;
    test::WriteFile(dir / "notes.txt", std::string("not a database at all, just words\n"));
    struct Case {
        std::string path;
        ArchiveAccess access;
        std::string reason;
    };
    const Case cases[] = {
        {dir / "notes.txt", ArchiveAccess::Import, "is not an archive"},
        {dir / "missing.sqlite", ArchiveAccess::Read, "there is no archive here yet"},
        {dir.Path().string(), ArchiveAccess::Import, "is not a regular file"},
        // A folder that is not there is said so, to an import as to a query.
        {dir / "gone/a.sqlite", ArchiveAccess::Import,
         "its folder " + (dir / "gone") + " does not exist (--archive makes no folders)"},
        {dir / "gone/a.sqlite", ArchiveAccess::Read, "its folder " + (dir / "gone") + " does not"},
        {dir / "notes.txt/a.sqlite", ArchiveAccess::Import, "notes.txt is not a folder"},
    };
    for (const Case& c : cases) {
        try {
            OpenArchive(c.path, c.access);
            ADD_FAILURE() << c.path << " opened";
        } catch (const ArchiveError& e) {
            EXPECT_EQ(e.Where(), c.path);
            EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << e.Reason();
        }
    }
    EXPECT_EQ(test::ReadFile(dir / "notes.txt"), "not a database at all, just words\n");
    EXPECT_FALSE(fs::exists(dir / "missing.sqlite"));
}

// The hours keep a beacon field by its stored id: an archive written before a field was added
// (anywhere in the table) must read as it was, so no id may change.
TEST(ArchiveSchema, BeaconFieldsKeepTheirStoredIds) {
    const std::pair<std::string_view, std::int32_t> kStored[] = {
        {"status1", 1},         {"status2", 2},         {"ram_bank", 3},
        {"ram_bank_raw", 4},    {"attitude_state", 5},  {"start_data_segment", 6},
        {"pic_vector", 7},      {"start_code_segment", 8}, {"power_state", 9},
        {"power_current", 10},  {"battery_voltage", 11}, {"ah_counter", 12},
        {"power_current_raw", 13}, {"battery_voltage_raw", 14},
    };
    EXPECT_EQ(std::size(kStored), kBeaconFields.size()) << "a new field needs an id of its own here";
    for (const auto& [name, id] : kStored) {
        const auto index = FindBeaconField(name);
        ASSERT_TRUE(index) << name;
        EXPECT_EQ(kBeaconFields[*index].storedId, id) << name;
        EXPECT_EQ(HourSeries::BeaconField(*index).field, id) << name;
    }
}

// PostgreSQL fills the beacon columns by position and SQLite by name: the schemas' columns after
// ascii_header are the field table's, in its order and of its kinds.
TEST(ArchiveSchema, BeaconColumnsAreTheFieldTable) {
    struct Schema {
        std::string_view text, integerType;
    };
    for (const Schema& schema :
         {Schema{kSchemaV1Sqlite, "INTEGER"}, Schema{kSchemaV1Postgres, "BIGINT"}}) {
        const std::string text(schema.text);
        const std::size_t table = text.find("CREATE TABLE beacons (");
        ASSERT_NE(table, std::string::npos);
        std::istringstream lines(text.substr(text.find("ascii_header", table)));
        std::string line;
        std::getline(lines, line);
        for (const BeaconField& field : kBeaconFields) {
            ASSERT_TRUE(std::getline(lines, line));
            std::istringstream words(line);
            std::string name, type;
            words >> name >> type;
            EXPECT_EQ(name, field.name);
            EXPECT_EQ(type == schema.integerType, field.integer) << line;
        }
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, ");");
    }
}

}  // namespace

// One rule of what a pass is, for times in any order: the archive's passes, the explorer's and
// where the limits end a pass agree, times going back and equal times among them.
TEST(PassRule, EveryViewCutsTheSamePasses) {
    constexpr std::int64_t gap = kPassGapSeconds;
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
    };
    const Case cases[] = {
        {"in order", {100, 200, 300}, {{100, 300}}},
        {"equal times", {100, 100, 100}, {{100, 100}}},
        {"back within the gap", {1000, 2000, 1500, 2100}, {{1000, 2100}}},
        {"back by more than the gap", {5000, 5000 + gap, 100}, {{5000, 5000 + gap}, {100, 100}}},
        {"back before the pass's start", {5000, 5100, 4000}, {{4000, 5100}}},
        {"measured from the one before", {100, 100 + gap, 100 + 2 * gap}, {{100, 100 + 2 * gap}}},
        {"a gap, then back into the first", {100, 200 + gap, 150}, {{100, 100}, {200 + gap, 200 + gap}, {150, 150}}},
    };
    for (const Case& c : cases) {
        PassCutter cutter;
        for (const std::int64_t t : c.times) cutter.Add(t);
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
        for (const PassSpan& p : cutter.Passes()) passes.emplace_back(p.start, p.end);
        EXPECT_EQ(passes, c.passes) << c.what;
        // Where the limits end a pass: at the same times.
        std::size_t begun = 1;
        for (std::size_t i = 1; i < c.times.size(); ++i)
            begun += ApartAsPasses(c.times[i - 1], static_cast<std::uint32_t>(c.times[i]));
        EXPECT_EQ(begun, c.passes.size()) << c.what;
        // The explorer's passes.
        std::vector<ExplorerPass> explored;
        for (const std::int64_t t : c.times) ExtendPasses(explored, static_cast<std::uint32_t>(t));
        std::vector<std::pair<std::int64_t, std::int64_t>> shown;
        for (const ExplorerPass& p : explored) shown.emplace_back(p.start, p.end);
        EXPECT_EQ(shown, c.passes) << c.what;
    }
}

// The passes rule over a station's times: a pass goes on while frames come at most the gap
// apart, however many share a time, and the span's ends bound it.
TEST(ArchiveSchema, PassesFollowTheGapRule) {
    constexpr std::int64_t gap = kPassGapSeconds;
    struct Case {
        const char* what;
        std::vector<std::int64_t> times;
        std::int64_t from, to;  // the span rebuilt
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
    };
    const std::vector<Case> cases = {
        {"one frame", {100}, 0, 10000, {{100, 100}}},
        {"exactly the gap apart", {100, 100 + gap}, 0, 10000, {{100, 100 + gap}}},
        {"one second more", {100, 101 + gap}, 0, 10000, {{100, 100}, {101 + gap, 101 + gap}}},
        {"shared times", {100, 100, 200, 200, 5000, 5000}, 0, 10000, {{100, 200}, {5000, 5000}}},
        {"times outside the span", {50, 100, 200, 9000}, 100, 200, {{100, 200}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE receptions (station_id INTEGER, time INTEGER);"
                               "CREATE INDEX r ON receptions (station_id, time);"
                               "INSERT INTO receptions VALUES (2, 150)",  // another station's
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        for (std::int64_t t : c.times)
            sqlite3_exec(db,
                         ("INSERT INTO receptions VALUES (1, " + std::to_string(t) + ")").c_str(),
                         nullptr, nullptr, nullptr);
        sqlite3_stmt* read = nullptr;
        const std::string sql = SqlFor(SqlDialect::Sqlite, kPassTimesSql);
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &read, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_bind_int64(read, 1, 1);
        sqlite3_bind_int64(read, 2, c.from);
        sqlite3_bind_int64(read, 3, c.to);
        PassCutter cutter;
        while (sqlite3_step(read) == SQLITE_ROW) cutter.Add(sqlite3_column_int64(read, 0));
        sqlite3_finalize(read);
        sqlite3_close(db);
        std::vector<std::pair<std::int64_t, std::int64_t>> passes;
        for (const PassSpan& p : cutter.Passes()) passes.emplace_back(p.start, p.end);
        EXPECT_EQ(passes, c.passes);
    }
}

}  // namespace novarik
