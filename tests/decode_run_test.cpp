// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/decode_run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "run/log_batch.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

using test::Bytes;
namespace fs = std::filesystem;

constexpr char kHeaderTitle[] =
    "NOVARIK-1B Beacon Decoder   KISS log decoder for the NOVARIK-1B downlink\r\n";

std::string ReportHeader(const std::string& path) {
    return kHeaderTitle + std::string(53, '=') + "\r\n" + path + "\r\n\r\n";
}

Bytes BeaconFrame(std::uint8_t mode, std::uint16_t batteryRaw) {
    return test::BeaconFrame(
        {.mode = mode, .time = 0x10, .words = {0, 1, 2, 3, 4, 5, 6, 7, 8, batteryRaw, 10}});
}

Bytes TelemetryFrame(std::uint8_t value) {
    return {0x00, 0x0A, 0x0B, 0x07, 0x00, 100,  1,     0x20, 0,
            0,    0,    0x01, 0x00, 0x38, 0x00, value, 0x00};
}

class DecodeRunTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::RecordingRuns runs;

    std::string WriteLog(const std::string& name, const std::vector<Bytes>& frames) {
        Bytes log{0x55, 0xAA};  // noise before the first frame
        for (const Bytes& f : frames) test::Append(log, test::Kiss(f));
        const std::string path = dir / name;
        test::WriteFile(path, log);
        return path;
    }
};

TEST_F(DecodeRunTest, LogWithoutFramesGivesHeadersOnly) {
    const std::string log = WriteLog("empty.kss", {});
    const RunResult s = runs.Decode(log);
    EXPECT_EQ(s.beaconFrames, 0u);
    EXPECT_EQ(test::ReadFile(dir / "empty.txt"), ReportHeader(log));
    EXPECT_EQ(test::ReadFile(dir / "empty.tlm"), log + "\r\n");
    EXPECT_TRUE(fs::exists(dir / "empty.bin"));
    EXPECT_EQ(fs::file_size(dir / "empty.bin"), 0u);
    EXPECT_EQ(s.reportPath, dir / "empty.txt");
    EXPECT_EQ(s.telemetryLogPath, dir / "empty.tlm");
    EXPECT_EQ(s.dumpPath, dir / "empty.bin");
}

TEST_F(DecodeRunTest, MixedLogKeepsFrameAndRecordOrder) {
    const std::string log = WriteLog("pass1.kss", {TelemetryFrame(1),
                                                   BeaconFrame(0x00, 3195),
                                                   {0x00, 0x41},
                                                   TelemetryFrame(2),
                                                   BeaconFrame(0x02, 3000)});
    const RunResult s = runs.Decode(log);
    EXPECT_EQ(s.beaconFrames, 2u);
    EXPECT_EQ(s.telemetryLines, 4u);
    EXPECT_EQ(s.dumpBytes, 28u);
    // The consumers get each beacon with its number among all frames.
    ASSERT_EQ(runs.beacons.beacons.size(), 2u);
    EXPECT_EQ(runs.beacons.beacons[1].entry.Key, "8C 02");
    EXPECT_EQ(runs.beacons.beacons[0].record.frame, 2u);
    EXPECT_EQ(runs.beacons.beacons[1].record.frame, 5u);

    // Frame order, and the beacon frame's own first record as a line of its own.
    const auto tlm = test::MemoryRun::SplitLines(test::ReadFile(dir / "pass1.tlm"));
    ASSERT_EQ(tlm.size(), 5u);
    EXPECT_EQ(tlm[0], log);
    EXPECT_EQ(tlm[1], "[01.01.1970 00:00:32] [TELEM ] [#1  ]Ch 56  : ATT_CURR_STATE: 1");
    EXPECT_EQ(tlm[2].substr(0, 43), "[01.01.1970 00:00:16] [BEACON] NOVARIK-1B  ");
    EXPECT_EQ(tlm[3], "[01.01.1970 00:00:32] [TELEM ] [#1  ]Ch 56  : ATT_CURR_STATE: 2");
    EXPECT_EQ(tlm[4].substr(0, 43), tlm[2].substr(0, 43));

    const std::string report = test::ReadFile(dir / "pass1.txt");
    EXPECT_EQ(report.rfind(ReportHeader(log), 0), 0u);
    EXPECT_NE(report.find("Frame #2     01.01.1970 00:00:16 UTC\r\n"), std::string::npos);
    EXPECT_EQ(test::ReadFile(dir / "pass1.bin").size(), 28u);
    EXPECT_EQ(runs.beacons.beacons[1].characters, "NOVARIK-1B  ");
}

TEST_F(DecodeRunTest, OptionOffLeavesAnEarlierTelemetryLogAlone) {
    const std::string log = WriteLog("pass.kss", {TelemetryFrame(1)});
    test::WriteFile(dir / "pass.tlm", std::string("earlier run\r\n"));
    runs.option = false;
    const RunResult s = runs.Decode(log);
    EXPECT_EQ(s.telemetryLines, 0u);
    EXPECT_EQ(s.dumpBytes, 14u);
    EXPECT_EQ(test::ReadFile(dir / "pass.tlm"), "earlier run\r\n");
    EXPECT_TRUE(s.telemetryLogPath.empty());
}

TEST_F(DecodeRunTest, OutputNamesComeFromTheFileNameOnly) {
    fs::create_directory(dir / "sat.logs");
    const std::string dotted = WriteLog("sat.logs/pass1.kss.old", {});
    runs.Decode(dotted);
    EXPECT_TRUE(fs::exists(dir / "sat.logs/pass1.txt"));
    EXPECT_FALSE(fs::exists(dir / "sat.txt"));

    const std::string plain = WriteLog("sat.logs/pass2", {});
    EXPECT_EQ(runs.Decode(plain).reportPath, plain + ".txt");
    EXPECT_TRUE(fs::exists(plain + ".tlm"));

    EXPECT_EQ(BaseNameOf("/data/sat.logs/pass1.kss"), "/data/sat.logs/pass1");
    EXPECT_EQ(BaseNameOf("pass1.kss"), "pass1");
    EXPECT_EQ(BaseNameOf("./pass1"), "./pass1");
}

TEST_F(DecodeRunTest, SecondRunReplacesOutputsAndEmptiesTheDump) {
    const std::string log = WriteLog("pass.kss", {BeaconFrame(0, 3195)});
    test::WriteFile(dir / "pass.bin", Bytes(1000, 0x77));
    runs.Decode(log);
    const std::string report = test::ReadFile(dir / "pass.txt");
    const std::string tlm = test::ReadFile(dir / "pass.tlm");
    runs.Decode(log);
    EXPECT_EQ(test::ReadFile(dir / "pass.txt"), report);
    EXPECT_EQ(test::ReadFile(dir / "pass.tlm"), tlm);
    EXPECT_EQ(fs::file_size(dir / "pass.bin"), 0u);
}

TEST_F(DecodeRunTest, EarlierOutputsAreReplacedAndLinksNeverWrittenThrough) {
    const std::string log = WriteLog("pass.kss", {BeaconFrame(0, 3195)});
    test::WriteFile(dir / "pass.txt", std::string(5000, 'x'));
    fs::permissions(dir / "pass.txt", fs::perms::owner_read | fs::perms::owner_write);
    test::WriteFile(dir / "elsewhere.tlm", std::string(5000, 'y'));
    fs::create_symlink(dir / "elsewhere.tlm", dir / "pass.tlm");
    test::WriteFile(dir / "pass.bin", std::string(5000, 'z'));
    fs::create_hard_link(dir / "pass.bin", dir / "other-name.bin");

    runs.Decode(log);
    EXPECT_EQ(test::ReadFile(dir / "pass.txt").rfind(ReportHeader(log), 0), 0u);
    EXPECT_EQ(fs::status(dir / "pass.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The link is replaced by a file; what it pointed to keeps its bytes.
    EXPECT_FALSE(fs::is_symlink(dir / "pass.tlm"));
    EXPECT_EQ(test::ReadFile(dir / "pass.tlm").rfind(log + "\r\n", 0), 0u);
    EXPECT_EQ(test::ReadFile(dir / "elsewhere.tlm"), std::string(5000, 'y'));
    // A second name of the earlier dump keeps the earlier bytes.
    EXPECT_EQ(fs::file_size(dir / "pass.bin"), 0u);
    EXPECT_EQ(test::ReadFile(dir / "other-name.bin"), std::string(5000, 'z'));
    // No file of the set-up is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 6);
}

TEST_F(DecodeRunTest, RefusedRunsNameThePathAndTouchNothing) {
    struct Case {
        const char* what;
        std::string log;
        std::string failingPath;
        std::string reason;
    };
    const std::string collision = WriteLog("pass.txt", {BeaconFrame(0, 1)});
    const std::string binCollision = WriteLog("other.bin", {});
    fs::create_directory(dir / "logdir.kss");
    const std::string blocked = WriteLog("blocked.kss", {});
    fs::create_directory(dir / "blocked.txt");  // root can write anywhere, but not into this
    test::WriteFile(dir / "blocked.tlm", std::string("earlier\r\n"));
    const Case cases[] = {
        {"missing log", dir / "missing.kss", dir / "missing.kss", "No such file or directory"},
        {"directory as log", dir / "logdir.kss", dir / "logdir.kss", "Is a directory"},
        {"report would be the log", collision, collision, "would overwrite the log"},
        {"dump would be the log", binCollision, binCollision, "would overwrite the log"},
        {"report cannot be created", blocked, dir / "blocked.txt", "Is a directory"},
    };
    for (const Case& c : cases) {
        const auto before = std::distance(fs::directory_iterator(dir.Path()), {});
        try {
            runs.Decode(c.log);
            ADD_FAILURE() << c.what << ": not refused";
        } catch (const SetupError& e) {
            EXPECT_EQ(e.Path(), c.failingPath) << c.what;
            EXPECT_NE(e.Reason().find(c.reason), std::string::npos) << c.what << ": " << e.Reason();
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), before) << c.what;
    }
    EXPECT_EQ(test::ReadFile(collision).size(), 2 + test::Kiss(BeaconFrame(0, 1)).size());
    EXPECT_EQ(test::ReadFile(dir / "blocked.tlm"), "earlier\r\n");
    EXPECT_FALSE(fs::exists(dir / "blocked.bin"));
    EXPECT_EQ(runs.progressCalls, 0);
}

TEST_F(DecodeRunTest, HardLinkedOutputIsRecognisedAsTheLog) {
    const std::string log = WriteLog("a.kss", {});
    fs::create_hard_link(log, dir / "a.txt");
    EXPECT_THROW(runs.Decode(log), SetupError);
    EXPECT_EQ(fs::file_size(log), 2u);
}

TEST_F(DecodeRunTest, ARunStopsBetweenFramesWhenAsked) {
    std::vector<Bytes> frames(1000, TelemetryFrame(3));
    frames.push_back(BeaconFrame(0, 3195));
    const std::string log = WriteLog("long.kss", frames);
    runs.stopAtFirstProgress = true;
    const RunResult s = runs.Decode(log);
    EXPECT_TRUE(s.stoppedEarly);
    EXPECT_EQ(runs.progressCalls, 1);
    EXPECT_EQ(s.telemetryLines, 1u);  // progress is told after the first frame
    // Everything decoded up to the stop is in the files, in whole lines.
    const std::string tlm = test::ReadFile(dir / "long.tlm");
    EXPECT_EQ(test::MemoryRun::SplitLines(tlm).size(), s.telemetryLines + 1);
    EXPECT_EQ(tlm.substr(tlm.size() - 2), "\r\n");
    EXPECT_EQ(fs::file_size(dir / "long.bin"), s.dumpBytes);
}

TEST_F(DecodeRunTest, ProgressIsToldDuringLongNoise) {
    const std::string log = dir / "noise.kss";
    test::WriteFile(log, Bytes(3 << 20, 0x55));  // no FEND at all
    runs.stopAtFirstProgress = true;
    const RunResult s = runs.Decode(log);
    EXPECT_TRUE(s.stoppedEarly);
    EXPECT_EQ(runs.progressCalls, 1);
}

TEST_F(DecodeRunTest, UnreadableLogIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string log = WriteLog("secret.kss", {});
    fs::permissions(log, fs::perms::none);
    EXPECT_THROW(runs.Decode(log), SetupError);
}

TEST_F(DecodeRunTest, LeftoversOfAKilledRunAreReplacedAndALiveRunIsNotDisturbed) {
    const std::string log = WriteLog("pass.kss", {BeaconFrame(0, 3195)});
    const std::string temp = dir / ".pass.txt.novarik-tmp";
    test::WriteFile(temp, std::string("half a report of a killed run"));
    runs.Decode(log);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(test::ReadFile(dir / "pass.txt").rfind(ReportHeader(log), 0), 0u);

    // A run that is still writing holds its file locked.
    test::WriteFile(temp, std::string("being written"));
    const int held = ::open(temp.c_str(), O_WRONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const std::string before = test::ReadFile(dir / "pass.txt");
    try {
        runs.Decode(log);
        ADD_FAILURE() << "not refused";
    } catch (const SetupError& e) {
        EXPECT_EQ(e.Reason(), "another run is writing this output right now");
    }
    ::close(held);
    EXPECT_EQ(test::ReadFile(temp), "being written");
    EXPECT_EQ(test::ReadFile(dir / "pass.txt"), before);
    EXPECT_FALSE(fs::exists(dir / ".pass.tlm.novarik-tmp")) << "nothing of the refused run left";
}

// The window's telemetry log option switched off during a run: the lines stop soon after,
// on one core and on two, and the file holds whole lines, as many as the summary says.
TEST_F(DecodeRunTest, SwitchingTheTelemetryLogOffDuringARunStopsItsLines) {
    const std::string sample = test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss");
    std::string samples;
    while (samples.size() < (6u << 20)) samples += sample;
    const std::string log = dir / "switch.kss";
    test::WriteFile(log, samples);
    const RunResult all = runs.Decode(log);
    for (const unsigned threads : {1u, 2u}) {
        // Switched at the third beacon a consumer gets, as a window's user might at any time.
        RunControl control(true);
        struct Switch : RecordSink {
            RunControl* control = nullptr;
            SinkWants Wants() const override { return {RecordNeeds::Beacons, {}, {}, false}; }
            void OnBeacon(const BeaconRecord& b) override {
                if (b.number == 3) control->telemetryLog = false;
            }
        } switching;
        switching.control = &control;
        RunOptions options;
        options.threads = threads;
        options.sinks = {&switching};
        const RunResult s = DecodeLog(log, options, control);
        const std::string tlm = test::ReadFile(dir / "switch.tlm");
        EXPECT_GT(s.telemetryLines, 0u) << threads;
        EXPECT_LT(s.telemetryLines, all.telemetryLines / 2) << threads;
        EXPECT_EQ(static_cast<std::uint64_t>(std::count(tlm.begin(), tlm.end(), '\n')),
                  s.telemetryLines + 1)
            << threads;
        EXPECT_EQ(tlm.substr(tlm.size() - 2), "\r\n") << threads;
        EXPECT_EQ(s.beaconFrames, all.beaconFrames) << threads;
    }
}

// A large log on several cores gives the outputs of one core, byte for byte, whatever falls on
// the chunks' edges.
TEST_F(DecodeRunTest, ManyCoresWriteWhatOneCoreWrites) {
    std::mt19937 rng(42);
    auto randomBytes = [&rng](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    // Noise and frames of every kind: escapes pending across FENDs, frames far past 512 bytes.
    Bytes noisy = randomBytes(6 << 20);
    Bytes crafted;
    while (crafted.size() < (6u << 20)) {
        test::Append(crafted, test::Kiss(BeaconFrame(static_cast<std::uint8_t>(rng()), 3000)));
        test::Append(crafted, test::Kiss(TelemetryFrame(static_cast<std::uint8_t>(rng()))));
        Bytes longFrame{0x00, 0x0A, 0x0B};
        test::Append(longFrame, randomBytes(600 + rng() % 900));
        test::Append(crafted, test::Kiss(longFrame));
        // A FESC whose pair comes after the FEND that closes its frame.
        test::Append(crafted, {0xC0, 0x00, 0x41, 0xDB, 0xC0, 0xDC, 0x8C, 0x00, 0xC0});
        if (rng() % 3 == 0) test::Append(crafted, randomBytes(rng() % 5000));
    }
    std::string sample = test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss");
    std::string samples;
    while (samples.size() < (5u << 20)) samples += sample;

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // More than 16 MB without a FEND between passes: the rest goes to the one-core reader,
    // and the files must go on where the chunks left them.
    Bytes endless(samples.begin(), samples.begin() + (1 << 20));
    endless.insert(endless.end(), {0xC0, 0x00, 0x0A, 0x0B});
    for (std::uint8_t b : randomBytes(17 << 20)) endless.push_back(b == 0xC0 ? 0x41 : b);
    endless.insert(endless.end(), samples.begin(), samples.begin() + (1 << 20));
    // Every FEND between a FESC and its pair: wherever a chunk is cut, an escape is pending
    // across the cut, and the next frame's first byte is its pair.
    Bytes pending{0xC0};
    while (pending.size() < (6u << 20)) {
        Bytes body = rng() % 2 ? BeaconFrame(static_cast<std::uint8_t>(rng()), 3000)
                               : TelemetryFrame(static_cast<std::uint8_t>(rng()));
        if (rng() % 8 == 0) test::Append(body, randomBytes(600 + rng() % 900));
        const Bytes framed = test::Kiss(body);
        pending.insert(pending.end(), framed.begin() + 1, framed.end() - 1);
        test::Append(pending, {0xDB, 0xC0, 0xDC});
    }
    const Case cases[] = {{"noise", noisy},
                          {"pending", pending},
                          {"crafted", crafted},
                          {"passes", Bytes(samples.begin(), samples.end())},
                          {"endless", endless}};
    for (const Case& c : cases) {
        const std::string log = dir / (std::string(c.name) + ".kss");
        test::WriteFile(log, c.bytes);
        // One core, then two and four: each against the first.
        constexpr unsigned kThreads[] = {1, 2, 4};
        std::vector<std::string> outputs;
        RunResult summaries[3];
        // What the consumers got: every beacon, its numbers and fields; and a consumer of
        // samples too, the two in the order they came.
        std::vector<std::string> beacons[3];
        struct Trail : RecordSink {
            std::vector<std::string> seen;
            SinkWants Wants() const override {
                return {RecordNeeds::BeaconsAndSamples, {}, {}, false};
            }
            void OnBeacon(const BeaconRecord& b) override {
                seen.push_back("beacon " + std::to_string(b.number) + " " +
                               std::to_string(b.frame));
            }
            void OnSample(const SampleRecord& x) override {
                seen.push_back("sample " + std::to_string(x.frame) + " " + std::to_string(x.time) +
                               " " + std::to_string(x.channel) + " " + std::to_string(x.value) +
                               " " + std::string(x.text));
            }
        } trails[3];
        for (int run = 0; run < 3; ++run) {
            RunOptions options;
            options.threads = kThreads[run];
            options.sinks.push_back(&trails[run]);
            summaries[run] = runs.Decode(log, options);
            for (const test::BeaconLog::Kept& b : runs.beacons.beacons)
                beacons[run].push_back(std::to_string(b.record.number) + " " +
                                       std::to_string(b.record.frame) + " " + b.characters + " " +
                                       b.entry.Key + b.hexDump);
            for (const char* ext : {".txt", ".tlm", ".bin"})
                outputs.push_back(test::ReadFile(dir / (std::string(c.name) + ext)));
        }
        for (int run = 1; run < 3; ++run) {
            const std::string what = std::string(c.name) + " on " + std::to_string(kThreads[run]) + " threads";
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_TRUE(outputs[i] == outputs[3 * static_cast<std::size_t>(run) + i])
                    << what << ": output " << i << " differs";
            EXPECT_EQ(summaries[0].beaconFrames, summaries[run].beaconFrames) << what;
            EXPECT_EQ(summaries[0].telemetryLines, summaries[run].telemetryLines) << what;
            EXPECT_EQ(summaries[0].dumpBytes, summaries[run].dumpBytes) << what;
            EXPECT_TRUE(summaries[run].problems.empty()) << what;
            EXPECT_EQ(beacons[0].size(), summaries[0].beaconFrames) << what;
            EXPECT_TRUE(beacons[0] == beacons[run]) << what << ": the consumers got other beacons";
            EXPECT_TRUE(trails[0].seen == trails[run].seen) << what << ": other samples or order";
        }
        if (std::string(c.name) != "noise") {
            EXPECT_GT(summaries[0].beaconFrames, 0u) << c.name;
            EXPECT_GT(trails[0].seen.size(), summaries[0].beaconFrames) << c.name;
        }
    }
}

// A writer that goes past the room it reserved is caught in debug builds, where it happened.
TEST(OutputFileDeathTest, WritingPastTheReservedRoomIsCaught) {
    OutputFile file;
    char* p = file.Reserve(4);
    std::memcpy(p, "ab\r\n", 4);
    file.Commit(p + 4);
    EXPECT_EQ(file.Buffered(), "ab\r\n");
    char* q = file.Reserve(2);
    EXPECT_DEBUG_DEATH(file.Commit(q + 3), "reserved");
}

// A file of lines reaches the disk only at a line's end; debug builds catch a flush mid-line.
TEST(OutputFileDeathTest, AFlushInsideALineIsCaught) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OutputFile file(fd, "/dev/null");
    file.ExpectWholeLines();
    file.AppendLine("whole");
    file.Flush();
    EXPECT_EQ(file.Written(), 7u);
    char* p = file.Reserve(4);
    std::memcpy(p, "half", 4);
    file.Commit(p + 4);
    EXPECT_DEBUG_DEATH(file.Flush(), "wholeLines_");
    file.Discard();  // the file closes its descriptor
}

// Logs run at once, their outcomes in order: each log once, the first reported first even when
// the later ones end sooner.
TEST(RunInOrder, OutcomesComeInTheLogsOrder) {
    for (const unsigned jobs : {1u, 3u, 8u}) {
        std::vector<int> runs(7, 0);
        std::vector<std::size_t> taken;
        RunInOrder(
            runs.size(), jobs,
            [&runs](std::size_t i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2 * (7 - i)));
                ++runs[i];
                return i * 10;
            },
            [&taken](std::size_t i, std::size_t outcome) {
                EXPECT_EQ(outcome, i * 10);
                taken.push_back(i);
            },
            [] {}, std::chrono::milliseconds(1));
        EXPECT_EQ(runs, std::vector<int>(7, 1)) << jobs;
        EXPECT_EQ(taken, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6})) << jobs;
    }
}

}  // namespace
}  // namespace novarik

namespace novarik {
namespace {

// A consumer that names its channels gets theirs, beside one that takes every sample.
TEST(DecodeRunChannels, AConsumerGetsTheChannelsItNames) {
    test::TempDir dir;
    const std::string log = dir / "pass.kss";
    test::WriteFile(log, test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss"));
    struct Samples : RecordSink {
        std::optional<std::vector<std::int32_t>> wanted;
        std::map<std::int32_t, int> seen;
        SinkWants Wants() const override {
            return {RecordNeeds::BeaconsAndSamples, wanted, {}, false};
        }
        void OnSample(const SampleRecord& s) override { ++seen[s.channel]; }
    };
    for (const bool alongside : {false, true}) {
        Samples some, all;
        some.wanted = std::vector<std::int32_t>{2001, 2125};
        RunOptions options;
        options.sinks.push_back(&some);
        if (alongside) options.sinks.push_back(&all);
        test::Decode(log, options);
        if (!alongside) {
            EXPECT_EQ(some.seen.size(), 2u);
            EXPECT_GT(some.seen[2001], 0);
            EXPECT_GT(some.seen[2125], 0);
        } else {
            EXPECT_GT(all.seen.size(), 2u);
            EXPECT_EQ(all.seen[2001], some.seen[2001]);
        }
    }
}

// A consumer with a quiet band is handed a channel's first value, every value outside the band
// and the first one back inside; one without a band, beside it, still every value.
TEST(DecodeRunChannels, AQuietBandLeavesOutRepeatsWithinIt) {
    test::TempDir dir;
    const std::string log = dir / "pass.kss";
    test::WriteFile(log, test::ReadFile(std::string(NOVARIK_EXAMPLES) + "/sample-pass.kss"));
    struct Values : RecordSink {
        std::optional<std::vector<std::int32_t>> wanted;
        std::vector<QuietBand> bands;
        std::map<std::int32_t, std::vector<double>> seen;
        SinkWants Wants() const override {
            return {RecordNeeds::BeaconsAndSamples, wanted, bands, false};
        }
        void OnSample(const SampleRecord& s) override { seen[s.channel].push_back(s.value); }
    };
    Values every;
    every.wanted = std::vector<std::int32_t>{2001, 2125};
    RunOptions options;
    options.sinks.push_back(&every);
    test::Decode(log, options);
    const std::vector<double>& volts = every.seen[2001];
    ASSERT_GT(volts.size(), 10u);
    // A band around the middle value, so that the pass goes in and out of it.
    std::vector<double> sorted = volts;
    std::sort(sorted.begin(), sorted.end());
    const double low = sorted[sorted.size() / 4], high = sorted[3 * sorted.size() / 4];
    std::vector<double> expected;
    for (std::size_t i = 0; i < volts.size(); ++i) {
        const auto within = [&](double v) { return v >= low && v <= high; };
        if (i == 0 || !within(volts[i]) || !within(volts[i - 1])) expected.push_back(volts[i]);
    }
    ASSERT_LT(expected.size(), volts.size());
    ASSERT_GT(expected.size(), 2u);

    for (const bool alongside : {false, true}) {
        options.sinks.clear();
        Values quiet, all;
        quiet.wanted = std::vector<std::int32_t>{2001, 2125};
        quiet.bands = {QuietBand{2001, low, high}};
        all.wanted = std::vector<std::int32_t>{2001};
        options.sinks.push_back(&quiet);
        if (alongside) options.sinks.push_back(&all);
        test::Decode(log, options);
        if (!alongside) {
            EXPECT_EQ(quiet.seen[2001], expected);
        } else {
            // A consumer without a band for the channel gets every value, and so the other too.
            EXPECT_EQ(all.seen[2001], volts);
            EXPECT_EQ(quiet.seen[2001], volts);
        }
        // A channel without a band: every value.
        EXPECT_EQ(quiet.seen[2125], every.seen[2125]) << alongside;
    }
}

}  // namespace
}  // namespace novarik
