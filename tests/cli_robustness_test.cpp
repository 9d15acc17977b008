// SPDX-License-Identifier: GPL-3.0-or-later
// The batch decoder against bad input, a hostile environment and runs cut short, run as a
// process the way a user runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "test_support.hpp"

extern char** environ;

namespace novarik {
namespace {

namespace fs = std::filesystem;

struct Child {
    pid_t pid = -1;
    std::string outPath, errPath;
};

// Starts the program with stdout and stderr going to files in dir.
Child Start(const std::vector<std::string>& argv, const test::TempDir& dir,
            const std::vector<std::string>& prefix = {}) {
    Child c;
    c.outPath = dir / "stdout.txt";
    c.errPath = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, c.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> all = prefix;
    all.insert(all.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (std::string& a : all) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return c;
}

struct Ended {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

Ended Wait(const Child& c) {
    int raw = 0;
    ::waitpid(c.pid, &raw, 0);
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return {status, test::ReadFile(c.outPath), test::ReadFile(c.errPath)};
}

Ended RunCli(const std::vector<std::string>& args, const test::TempDir& dir) {
    std::vector<std::string> argv{NOVARIK_CLI, "--date-format", "dd.mm.yyyy", "--decimal-separator",
                                  "."};
    argv.insert(argv.end(), args.begin(), args.end());
    return Wait(Start(argv, dir));
}

std::string Log(const test::TempDir& dir, const std::string& name, int passes) {
    const std::string path = dir / name;
    test::TempDir scratch;
    const Child c = Start({NOVARIK_SAMPLE_PASS, "--passes", std::to_string(passes), path}, scratch);
    EXPECT_EQ(Wait(c).status, 0);
    return path;
}

// The telemetry log ends on a whole line, the report on a whole entry. Only a process killed
// inside write() can leave its last entry cut, where the kernel stopped copying: at a page
// boundary of the file (which may fall just after a line's end).
void ExpectWholeFiles(const std::string& base, bool killed = false) {
    // A run killed during its set-up leaves files with nothing in them yet.
    auto cutByKernel = [killed](const std::string& text) {
        return killed && text.size() % 4096 == 0;
    };
    const std::string tlm = test::ReadFile(base + ".tlm");
    if (cutByKernel(tlm)) return;
    ASSERT_GE(tlm.size(), 2u);
    EXPECT_EQ(tlm.substr(tlm.size() - 2), "\r\n");
    const std::string report = test::ReadFile(base + ".txt");
    if (cutByKernel(report)) return;
    ASSERT_GE(report.size(), 2u);
    const std::string rule = std::string(61, '=') + "\r\n";
    const bool endsOnEntry = report.size() >= rule.size() &&
                             report.compare(report.size() - rule.size(), rule.size(), rule) == 0;
    const bool onlyHeader = report.find("Frame #") == std::string::npos &&
                            report.substr(report.size() - 4) == "\r\n\r\n";
    EXPECT_TRUE(endsOnEntry || onlyHeader) << "report ends: " << report.substr(report.size() - 80);
}

TEST(CliRobustness, RefusedInputsLeaveEarlierOutputsIntact) {
    test::TempDir dir;
    const std::string good = Log(dir, "good.kss", 1);
    fs::create_directory(dir / "logdir.kss");
    test::WriteFile(dir / "blocked.kss", test::Bytes{0xC0, 0x00, 0xC0});
    fs::create_directory(dir / "blocked.txt");
    test::WriteFile(dir / "blocked.tlm", std::string("earlier\r\n"));
    test::WriteFile(dir / "self.bin", test::Bytes{0xC0, 0x00, 0xC0});

    struct Case {
        std::string log, message;
    };
    const Case cases[] = {
        {dir / "missing.kss", dir / "missing.kss" + ": No such file or directory"},
        {dir / "logdir.kss", dir / "logdir.kss" + ": Is a directory"},
        {dir / "blocked.kss", dir / "blocked.txt" + ": Is a directory"},
        {dir / "self.bin",
         dir / "self.bin" + ": this output would overwrite the log being decoded"},
    };
    for (const Case& c : cases) {
        const Ended e = RunCli({c.log, good}, dir);
        EXPECT_EQ(e.status, 1) << c.log;
        EXPECT_EQ(e.err.rfind("novarik-cli: " + c.message, 0), 0u) << e.err;
        EXPECT_NE(e.out.find("good.kss: "), std::string::npos) << "the other log still runs";
    }
    EXPECT_EQ(test::ReadFile(dir / "blocked.tlm"), "earlier\r\n");
    EXPECT_FALSE(fs::exists(dir / "blocked.bin"));
    EXPECT_EQ(fs::file_size(dir / "self.bin"), 3u);
}

TEST(CliRobustness, UnreadableLogForAnOrdinaryUser) {
    // Root reads every file; an ordinary user does not.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    test::TempDir dir;
    fs::permissions(dir.Path(), fs::perms::all);
    const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
    if (Wait(Start({NOVARIK_CLI, "--version"}, dir, asNobody)).status != 0)
        GTEST_SKIP() << "an ordinary user cannot run the decoder from this build folder";
    const std::string log = Log(dir, "secret.kss", 1);
    fs::permissions(log, fs::perms::none);
    const Ended e = Wait(Start({NOVARIK_CLI, log}, dir, asNobody));
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "novarik-cli: " + log + ": Permission denied\n");
    EXPECT_FALSE(fs::exists(dir / "secret.txt"));
}

TEST(CliRobustness, OddButValidLogs) {
    test::TempDir dir;
    // A folder and file name that are not UTF-8.
    const std::string odd = dir / "pass\xff\xfe.dir";
    fs::create_directory(odd);
    fs::copy_file(Log(dir, "x.kss", 1), odd + "/\xe9t\xe9.kss");
    test::WriteFile(dir / "empty.kss", test::Bytes{});
    std::mt19937 rng(7);
    test::Bytes noise(1 << 20);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    test::WriteFile(dir / "noise.kss", noise);

    const Ended e = RunCli({odd + "/\xe9t\xe9.kss", dir / "empty.kss", dir / "noise.kss"}, dir);
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(fs::exists(odd + "/\xe9t\xe9.txt"));
    EXPECT_EQ(test::ReadFile(odd + "/\xe9t\xe9.tlm").rfind(odd + "/\xe9t\xe9.kss\r\n", 0), 0u);
    EXPECT_NE(e.out.find("empty.kss: 0 beacon frames, 0 telemetry lines, 0 dump bytes"),
              std::string::npos);
    for (const char* base : {"empty", "noise"}) ExpectWholeFiles(dir / base);
}

// Generated logs of many passes end on a whole frame, whatever the serial line's noise after
// their last one.
TEST(CliRobustness, GeneratedLogsEndOnAWholeFrame) {
    test::TempDir dir;
    for (const char* seed : {"4", "7", "9"}) {
        const std::string log = dir / (std::string("seed") + seed + ".kss");
        ASSERT_EQ(
            test::Exec({NOVARIK_SAMPLE_PASS, "--passes", "30", "--seed", seed, log}, dir).status,
            0);
        const Ended e = RunCli({log}, dir);
        EXPECT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(e.err.find("ends inside a frame"), std::string::npos) << seed << ": " << e.err;
    }
}

// The decoder's peak resident memory in KiB for argv, as time(1) sees it: a child started
// from this process would count this process's pages in its own peak, time forks afresh and
// reports the decoder's alone.
long PeakKiB(const std::vector<std::string>& argv, const test::TempDir& dir) {
    const std::string peakFile = dir / "peak.txt";
    const Ended e = Wait(Start(argv, dir, {"/usr/bin/time", "-f", "%M", "-o", peakFile}));
    EXPECT_EQ(e.status, 0) << e.err;
    return std::stol(test::ReadFile(peakFile));
}

// Decoding holds at most 64 MiB whatever the log, the cores and -j. Under AddressSanitizer
// the program's own start costs some 45 MiB more (shadow memory, the allocator's quarantine):
// the bound then stands above what decoding the sample pass on one core takes.
long MemoryBoundKiB(const test::TempDir& dir) {
#if defined(__SANITIZE_ADDRESS__)
    return 64 * 1024 + PeakKiB({NOVARIK_CLI, "-j", "1", dir / "small.kss"}, dir);
#else
    (void)dir;
    return 64 * 1024;
#endif
}

TEST(CliRobustness, GigabyteOfNoiseKeepsMemoryFlat) {
    test::TempDir dir;
    {
        // Sparse: a gigabyte of zero bytes, none of them a FEND.
        std::ofstream(dir / "huge.kss").close();
        fs::resize_file(dir / "huge.kss", 1ull << 30);
    }
    std::mt19937 rng(11);
    test::Bytes noise(64 << 20);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng() % 7 == 0 ? 0xC0 : rng());
    test::WriteFile(dir / "noisy.kss", noise);
    Log(dir, "small.kss", 1);
    const long bound = MemoryBoundKiB(dir);
    // The cores of this machine, and more than any machine has.
    for (const auto& jobs : {std::vector<std::string>{}, {"-j", "64"}}) {
        std::vector<std::string> argv{NOVARIK_CLI};
        argv.insert(argv.end(), jobs.begin(), jobs.end());
        argv.insert(argv.end(), {dir / "huge.kss", dir / "noisy.kss"});
        EXPECT_LT(PeakKiB(argv, dir), bound) << "peak memory in KiB, -j " << jobs.size();
    }
}

// A large log on many cores: each core's chunks in flight come out of one budget.
TEST(CliRobustness, ALargeLogOnManyCoresStaysWithinTheMemoryBudget) {
    test::TempDir dir;
    Log(dir, "large.kss", 1000);
    ASSERT_GT(fs::file_size(dir / "large.kss"), 5u << 20) << "large enough for several cores";
    Log(dir, "small.kss", 1);
    const long bound = MemoryBoundKiB(dir);
    for (const char* jobs : {"2", "16", "64"})
        EXPECT_LT(PeakKiB({NOVARIK_CLI, "-j", jobs, dir / "large.kss"}, dir), bound)
            << "peak memory in KiB, -j " << jobs;
}

TEST(CliRobustness, LogChangingWhileRead) {
    test::TempDir dir;
    const std::string source = Log(dir, "source.kss", 2000);
    const std::string growing = dir / "growing.kss";
    const std::string shrinking = dir / "shrinking.kss";
    fs::copy_file(source, growing);
    fs::copy_file(source, shrinking);
    const std::string chunk = test::ReadFile(source).substr(0, 1 << 20);

    const Child grow = Start({NOVARIK_CLI, growing}, dir);
    const Child shrink = Start({NOVARIK_CLI, shrinking}, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        for (int i = 0; i < 8; ++i) out << chunk;
    }
    fs::resize_file(shrinking, 4096);
    for (const Child& c : {grow, shrink}) {
        const Ended e = Wait(c);
        EXPECT_EQ(e.status, 0) << e.err;
    }
    ExpectWholeFiles(dir / "growing");
    ExpectWholeFiles(dir / "shrinking");
}

TEST(CliRobustness, StopSignalsEndTheRunWithWholeFiles) {
    test::TempDir dir;
    const std::string log = Log(dir, "long.kss", 6000);
    int stopped = 0;
    for (int sig : {SIGTERM, SIGINT}) {
        fs::remove(dir / "long.tlm");
        const Child c = Start({NOVARIK_CLI, log}, dir);
        // The decoder takes stop signals once its run is set up: wait for its first line.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!fs::exists(dir / "long.tlm") || fs::file_size(dir / "long.tlm") == 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::kill(c.pid, sig);
        const Ended e = Wait(c);
        if (e.status == 0) continue;  // finished before the signal came: nothing to see
        ++stopped;
        EXPECT_EQ(e.status, 128 + sig);
        EXPECT_NE(e.out.find("(stopped)"), std::string::npos) << e.out;
        EXPECT_NE(e.err.find("stopped by signal"), std::string::npos) << e.err;
        ExpectWholeFiles(dir / "long");
        // Everything the summary counts is in the files.
        const std::size_t lines =
            test::MemoryRun::SplitLines(test::ReadFile(dir / "long.tlm")).size();
        EXPECT_NE(e.out.find(std::to_string(lines - 1) + " telemetry lines"), std::string::npos)
            << e.out;
    }
    EXPECT_GT(stopped, 0) << "every run ended before its signal: nothing was tried";
}

TEST(CliRobustness, KilledRunLeavesWholeLines) {
    test::TempDir dir;
    const std::string log = Log(dir, "long.kss", 6000);
    int checked = 0;
    // -1: once the report has its first bytes, however slow the build.
    for (int delayMs : {15, 40, 90, -1}) {
        fs::remove(dir / "long.txt");
        const Child c = Start({NOVARIK_CLI, log}, dir);
        if (delayMs >= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        } else {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((!fs::exists(dir / "long.txt") || fs::file_size(dir / "long.txt") == 0) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(c.pid, SIGKILL);
        Wait(c);
        if (!fs::exists(dir / "long.txt")) continue;  // killed before its set-up
        ++checked;
        ExpectWholeFiles(dir / "long", true);
    }
    EXPECT_GT(checked, 0) << "every run was killed before its set-up: nothing was tried";
}

}  // namespace
}  // namespace novarik
