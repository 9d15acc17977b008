// SPDX-License-Identifier: GPL-3.0-or-later
// The batch decoder as a user runs it: a process with arguments, stdout, stderr and a status.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>

#include "test_support.hpp"

namespace novarik {
namespace {

// What one run left behind: both streams in full, and an exit status that is -1 when the shell
// started by popen did not exit normally.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// The command goes through the shell, so args is split at blanks and env may be variable
// assignments or a whole "cd ... &&" before them. popen hands back stdout alone; stderr therefore
// goes to a file in dir, which the next call with the same dir overwrites.
Outcome RunCli(const std::string& args, const test::TempDir& dir, const std::string& env = "") {
    const std::string errPath = dir / "stderr.txt";
    const std::string command = env + " " + std::string(NOVARIK_CLI) + " " + args + " 2>" + errPath;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
    // The read loop ends when stdout closes, which may be before the process ends. pclose waits
    // for the end, so the stderr file is read only after it is complete.
    const int raw = ::pclose(pipe);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out, test::ReadFile(errPath)};
}

// One beacon of blanks but its battery voltage (3195: 12.75 V), at time 0.
test::Bytes OneBeaconLog() {
    // 0x2020 is two ASCII blanks, one in each byte of the word.
    std::vector<std::uint16_t> words(11, 0x2020);
    words[9] = 3195;
    return test::Kiss(
        test::BeaconFrame({.time = 0, .characters = std::string(12, ' '), .words = words}));
}

// The sample pass's three outputs are those kept in tests/golden (scripts/golden writes them
// anew when a change is meant to change them): every character, every line end.
TEST(Cli, TheSamplePassDecodesToTheGoldenOutputs) {
    test::TempDir dir;
    // The outputs are written beside the log, so a copy is decoded and the examples directory
    // stays as it is.
    std::filesystem::copy_file(NOVARIK_EXAMPLES "/sample-pass.kss", dir / "sample-pass.kss");
    // The report names the log as given.
    const Outcome o = RunCli("--date-format mm/dd/yyyy --decimal-separator . sample-pass.kss", dir,
                             "cd " + dir.Path().string() + " && LC_ALL=C");
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* ext : {".txt", ".tlm", ".bin"}) {
        const std::string golden = NOVARIK_GOLDEN "/sample-pass" + std::string(ext);
        const std::string made = dir / ("sample-pass" + std::string(ext));
        if (test::ReadFile(made) == test::ReadFile(golden)) continue;
        // The comparison is already decided; the diff only feeds the message. --text makes diff
        // show the .bin too, and head keeps the message to 40 lines.
        std::string diff;
        FILE* pipe =
            ::popen(("diff -u --text " + golden + " " + made + " | head -40").c_str(), "r");
        std::array<char, 4096> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe))
            diff.append(buf.data(), n);
        ::pclose(pipe);
        // Not a fatal failure, so the remaining outputs are still compared.
        ADD_FAILURE() << ext << " differs from " << golden << " (scripts/golden writes it anew):\n"
                      << diff;
    }
}

TEST(Cli, DecodesEachLogAndSummarises) {
    test::TempDir dir;
    test::WriteFile(dir / "a.kss", OneBeaconLog());
    // An empty log is no error: it gets a notice on stderr and a summary of zeros, and the status
    // stays 0.
    test::WriteFile(dir / "b.kss", test::Bytes{});
    const Outcome o = RunCli(
        "--date-format yyyy-mm-dd --decimal-separator , " + (dir / "a.kss") + " " + (dir / "b.kss"),
        dir);
    EXPECT_EQ(o.status, 0) << o.err;
    // Compared whole, so a.kss must add nothing to stderr.
    EXPECT_EQ(o.err, "novarik-cli: no KISS frame found in " + (dir / "b.kss") + "\n");
    // The single telemetry line comes from the beacon frame itself; the log holds no other frame.
    EXPECT_NE(o.out.find(dir / "a.kss" +
                         ": 1 beacon frames, 1 telemetry lines, 0 dump bytes, 1 red, 0 yellow "
                         "alarms -> " +
                         (dir / "a.txt") + ", " + (dir / "a.tlm") + ", " + (dir / "a.bin")),
              std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find(dir / "b.kss" + ": 0 beacon frames"), std::string::npos) << o.out;
    const std::string report = test::ReadFile(dir / "a.txt");
    // Time 0 is the Unix epoch, written in the date format asked for; the comma in 12,75 below
    // likewise comes from the option.
    EXPECT_NE(report.find("Frame #1     1970-01-01 00:00:00 UTC\r\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Power VBattery    : 12,75 V\r\n"), std::string::npos) << report;
}

TEST(Cli, NoTlmAndLocaleDefaults) {
    test::TempDir dir;
    test::WriteFile(dir / "a.kss", OneBeaconLog());
    // With no env given, the run inherits the locale of the test process, and the date expected
    // below depends on it.
    const Outcome o = RunCli("--no-tlm " + (dir / "a.kss"), dir);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("no telemetry log"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.tlm"));
    // The C locale's short date is mm/dd/yy and its decimal point ".".
    const std::string report = test::ReadFile(dir / "a.txt");
    // The year has four digits although the locale's short date has two.
    EXPECT_NE(report.find("Frame #1     01/01/1970 00:00:00 UTC\r\n"), std::string::npos) << report;
}

TEST(Cli, RefusedLogsAndUsageErrors) {
    test::TempDir dir;
    test::WriteFile(dir / "good.kss", OneBeaconLog());
    // The missing log comes first, so the good one's summary shows that the batch goes on, while
    // the status still records the failure.
    Outcome o = RunCli((dir / "missing.kss") + " " + (dir / "good.kss"), dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "novarik-cli: " + (dir / "missing.kss") + ": No such file or directory\n");
    EXPECT_NE(o.out.find("good.kss: 1 beacon frames"), std::string::npos)
        << "the next log still runs";

    // Status 2 marks a usage error, 1 a log that failed. This test creates no x.kss, so a 2 also
    // shows that the arguments are judged before the log is opened.
    for (const std::string args :
         {"", "--date-format dd.mm.yy x.kss", "--decimal-separator ab x.kss", "--bogus x.kss"}) {
        o = RunCli(args, dir);
        EXPECT_EQ(o.status, 2) << args;
        EXPECT_FALSE(o.err.empty()) << args;
    }
    o = RunCli("--version", dir);
    EXPECT_EQ(o.status, 0);
    // rfind from position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(o.out.rfind("novarik-cli ", 0), 0u);
    o = RunCli("--help", dir);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("--no-tlm"), std::string::npos);
}

TEST(Cli, SeveralLogsAtOnceAsOneAfterTheOther) {
    test::TempDir dir;
    std::string logs;
    // Log i has seed i and i passes, so the logs differ in content and in length.
    for (int i = 1; i <= 6; ++i) {
        const std::string log = dir / ("p" + std::to_string(i) + ".kss");
        ASSERT_EQ(std::system((std::string(NOVARIK_SAMPLE_PASS) + " --seed " + std::to_string(i) +
                               " --passes " + std::to_string(i) + " " + log + " >/dev/null")
                                  .c_str()),
                  0);
        logs += " " + log;
    }
    // A log that fails puts the error text and the status under the comparison too.
    logs += " " + (dir / "missing.kss");
    const Outcome one = RunCli("-j 1 --export csv" + logs, dir);
    // Both runs write the same file names, so the first run's outputs must be in memory before the
    // second replaces them.
    std::vector<std::string> first;
    for (int i = 1; i <= 6; ++i)
        for (const char* ext : {".txt", ".tlm", ".bin", ".samples.csv"})
            first.push_back(test::ReadFile(dir / ("p" + std::to_string(i) + ext)));
    const Outcome three = RunCli("-j 3 --export csv" + logs, dir);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(three.status, 1);
    EXPECT_EQ(three.out, one.out) << "summaries in the command line's order";
    EXPECT_EQ(three.err, one.err);
    // k walks first in the order it was filled, log by log and then by extension: p2's .tlm is
    // entry 1 * 4 + 1 = 5. The two pairs of loops must stay alike.
    std::size_t k = 0;
    for (int i = 1; i <= 6; ++i)
        for (const char* ext : {".txt", ".tlm", ".bin", ".samples.csv"})
            EXPECT_TRUE(test::ReadFile(dir / ("p" + std::to_string(i) + ext)) == first[k++])
                << "p" << i << ext;
}

TEST(Cli, ExportsAreTheSameInEveryLocale) {
    test::TempDir dir;
    const std::string sample = NOVARIK_SAMPLE_PASS;
    ASSERT_EQ(std::system((sample + " --passes 2 " + (dir / "de.kss") + " >/dev/null").c_str()), 0);
    // The same bytes under two names, so that the second run does not overwrite the first one's
    // exports.
    std::filesystem::copy_file(dir / "de.kss", dir / "c.kss");
    const std::string exports = "--export csv --export jsonl ";
    const Outcome de = RunCli(exports + (dir / "de.kss"), dir, "LC_ALL=de_DE.UTF-8");
    ASSERT_EQ(de.status, 0) << de.err;
    // Without the German locale the comparison of exports below would prove nothing, so any notice
    // on stderr ends the test here.
    ASSERT_EQ(de.err, "") << "the German locale is missing: scripts/deps makes it";
    ASSERT_EQ(RunCli(exports + (dir / "c.kss"), dir, "LC_ALL=C").status, 0);
    for (const char* ext : {".beacons.csv", ".samples.csv", ".beacons.jsonl", ".samples.jsonl"})
        EXPECT_EQ(test::ReadFile(dir / (std::string("de") + ext)),
                  test::ReadFile(dir / (std::string("c") + ext)))
            << ext;
    // The text outputs follow the locale as ever.
    EXPECT_NE(test::ReadFile(dir / "de.txt").find(" V\r\n"), std::string::npos);
    // The comma here and the point below show that the two runs really had different locales.
    EXPECT_NE(test::ReadFile(dir / "de.txt").find("Power VBattery    : 12,"), std::string::npos);
    EXPECT_NE(test::ReadFile(dir / "c.txt").find("Power VBattery    : 12."), std::string::npos);

    // Only the exports.
    const Outcome only = RunCli("--export-only --export csv " + (dir / "only.kss"), dir);
    EXPECT_EQ(only.status, 1);  // no such log, but the option was taken
    // Only the log is copied, so an only.txt could come from nothing but the run below.
    std::filesystem::copy_file(dir / "c.kss", dir / "only.kss");
    ASSERT_EQ(RunCli("--export-only --export csv " + (dir / "only.kss"), dir).status, 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "only.samples.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir / "only.txt"));
    // The log exists by now, so the 2 can come only from the options: --export-only with no export
    // named, then an unknown format.
    EXPECT_EQ(RunCli("--export-only " + (dir / "only.kss"), dir).status, 2);
    EXPECT_EQ(RunCli("--export xml " + (dir / "only.kss"), dir).status, 2);
}

}  // namespace
}  // namespace novarik

namespace novarik {
namespace {

// A generated log of 30 passes, and limits set where its values are known to go: the battery
// between 12.29 and 12.73 V, the battery temperature between 13.6 and 20.4 C.
struct LimitsFixture {
    // dir must stay the first member: log and limits are initialised from it, in the order of
    // declaration.
    test::TempDir dir;
    std::string log = dir / "passes.kss";
    std::string limits = dir / "limits.txt";

    // A constructor cannot use ASSERT_EQ, which returns from its function; if the generator fails,
    // the test is marked failed but runs on.
    LimitsFixture() {
        const std::string command = std::string(NOVARIK_SAMPLE_PASS) + " --passes 30 " + log;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    void Limits(const std::string& text) { test::WriteFile(limits, text); }
};

// Counts rows of an alarms export by the highest level each alarm reached.
std::map<std::string, int> Levels(const std::string& csv) {
    // A level that no alarm reached has no entry, so callers ask count() before at().
    std::map<std::string, int> levels;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        // A plain split at commas that knows nothing of quotes: a quoted comma in an earlier cell
        // would shift the column read below.
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // at() throws on a row of fewer than ten cells, so a changed export layout does not pass
        // unnoticed.
        ++levels[cells.at(9)];  // the highest level each reached
    }
    return levels;
}

TEST(CliLimits, TheSummaryTheExportAndTheExitStatusAgree) {
    LimitsFixture f;
    // status is the exit status expected; red and yellow say whether any alarm has that as its
    // highest level.
    struct Case {
        std::string limits, failOn;
        int status;
        bool red, yellow;
    };
    // The four numbers are yellow low, yellow high, red low and red high. The battery peaks at
    // 12.73 V: under 14.2 there is no alarm; over 12.5 but under 14.6 it is yellow, which gives
    // status 3 only if --fail-on is yellow. With red high at 12.6 the alarms go on to red and
    // count as red alone, and the temperature's 20.4 C passes its red limit of 18 as well.
    for (const Case& c : std::vector<Case>{
             {"PCU_BAT_V 11.8 14.2 11.2 14.6\n", "yellow", 0, false, false},
             {"PCU_BAT_V 11.8 12.5 11.2 14.6\n", "red", 0, false, true},
             {"PCU_BAT_V 11.8 12.5 11.2 14.6\n", "yellow", 3, false, true},
             {"PCU_BAT_V 11.8 12.5 11.2 12.6\nTMP_BAT - 15 - 18 persist 3\n", "red", 3, true,
              false},
         }) {
        SCOPED_TRACE(c.limits);
        f.Limits(c.limits);
        const Outcome o = RunCli(
            "--limits " + f.limits + " --fail-on " + c.failOn + " --export csv " + f.log, f.dir);
        EXPECT_EQ(o.status, c.status) << o.err;
        // Each case decodes the same log again, so this file holds the alarms of the latest run.
        const auto levels = Levels(test::ReadFile(f.dir / "passes.alarms.csv"));
        EXPECT_EQ(levels.count("red") > 0, c.red);
        EXPECT_EQ(levels.count("yellow") > 0, c.yellow);
        // Built from the export's rows, so the summary has to give the same numbers as the file.
        const std::string counts =
            std::to_string(levels.count("red") ? levels.at("red") : 0) + " red, " +
            std::to_string(levels.count("yellow") ? levels.at("yellow") : 0) + " yellow alarms -> ";
        EXPECT_NE(o.out.find(counts), std::string::npos) << o.out;
    }
}

TEST(CliLimits, ABadLimitsFileStopsEverythingBeforeDecoding) {
    LimitsFixture f;
    // The second line has three limits where four are needed, hence the ":2:" in the message. The
    // log itself is good, so a missing passes.txt shows that nothing was decoded.
    f.Limits("PCU_BAT_V 11.8 14.2 11.2 14.6\nTMP_BAT 0 40 -10\n");
    const Outcome o = RunCli("--limits " + f.limits + " " + f.log, f.dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "novarik-cli: " + f.limits +
                         ":2: expected four limits (yellow_low yellow_high red_low red_high), '-' "
                         "for none\n");
    EXPECT_FALSE(std::filesystem::exists(f.dir / "passes.txt"));
    // A failure says more than an alarm.
    f.Limits("PCU_BAT_V 11.8 12.5 11.2 14.6\n");
    // These limits with --fail-on yellow gave status 3 in the test above; the missing log turns it
    // into 1.
    const Outcome both = RunCli(
        "--limits " + f.limits + " --fail-on yellow " + f.log + " " + (f.dir / "missing.kss"),
        f.dir);
    EXPECT_EQ(both.status, 1) << both.err;
}

}  // namespace
}  // namespace novarik
