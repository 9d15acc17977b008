// SPDX-License-Identifier: GPL-3.0-or-later
// Live decoding against KISS servers of the test's own on loopback, and a serial TNC through a
// pseudo-terminal: the capture holds every byte sent, and the live outputs equal those of
// decoding the capture afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "live/capture.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "mqtt/mqtt_publisher.hpp"
#include "run/decode_run.hpp"
#include "test_kiss_server.hpp"
#include "test_mqtt_broker.hpp"
#include "test_support.hpp"

namespace novarik {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::Connection;
using test::KissServer;

std::vector<Bytes> Split(const Bytes& bytes, std::size_t size) {
    std::vector<Bytes> chunks;
    for (std::size_t i = 0; i < bytes.size(); i += size)
        chunks.emplace_back(
            bytes.begin() + static_cast<std::ptrdiff_t>(i),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, bytes.size())));
    return chunks;
}

Bytes SampleLog(const test::TempDir& dir, int passes) {
    const std::string path = dir / "source.kss";
    EXPECT_EQ(
        test::Exec({NOVARIK_SAMPLE_PASS, "--passes", std::to_string(passes), path}, dir).status, 0);
    const std::string text = test::ReadFile(path);
    fs::remove(path);
    return Bytes(text.begin(), text.end());
}

// Runs a live session against the endpoint until `done` says so and every byte has been
// received; returns the captures it wrote.
std::vector<std::string> LiveSession(const test::TempDir& dir, const LiveEndpoint& endpoint,
                                     const std::function<bool()>& done, std::size_t expectBytes,
                                     LiveTiming timing = {}) {
    CaptureOptions options;
    options.station = "TEST";
    options.directory = dir.Path().string();
    LiveCapture capture(options);
    std::atomic<std::uint64_t> received{0};
    std::vector<std::string> statuses;
    timing.firstRetry = std::chrono::milliseconds(50);
    LiveSource source(endpoint,
                      {[&](std::span<const std::uint8_t> b) {
                           received += b.size();
                           capture.OnBytes(b);
                       },
                       [&] { capture.OnConnected(); },
                       {}},
                      timing);
    std::vector<std::string> captures;
    std::thread decoder([&] {
        RunControl control;
        CaptureHooks hooks;
        hooks.begin = [&captures](const Capture& c, RunOptions&) { captures.push_back(c.path); };
        DecodeCaptures(capture, {}, control, hooks);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!done() || received < expectBytes) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    source.Stop();
    capture.Stop();
    decoder.join();
    EXPECT_EQ(received.load(), expectBytes);
    return captures;
}

// The live outputs against decoding the finished capture where it is.
void ExpectSameAsDecodingAfterwards(const std::string& capture) {
    const std::string base = BaseNameOf(capture);
    std::vector<std::string> live;
    for (const char* ext : {".txt", ".tlm", ".bin"}) live.push_back(test::ReadFile(base + ext));
    test::Decode(capture);
    int i = 0;
    for (const char* ext : {".txt", ".tlm", ".bin"})
        EXPECT_TRUE(live[static_cast<std::size_t>(i++)] == test::ReadFile(base + ext))
            << capture << ext << " differs from decoding the capture";
    EXPECT_GT(live[0].size() + live[1].size(), 400u) << "the run decoded something";
}

// What a status line says: a stop before any connection says that it never connected, and why.
TEST(Live, StatusLinesSayWhatHappened) {
    using State = LiveStatus::State;
    struct Case {
        State state;
        bool everConnected;
        const char* reason;
        const char* says;
    };
    const Case cases[] = {
        {State::Connecting, false, "", "connecting to /dev/ttyUSB0, 0 frames"},
        {State::Connected, true, "", "connected to /dev/ttyUSB0, 0 frames"},
        {State::Stopped, true, "", "disconnected from /dev/ttyUSB0, 0 frames"},
        {State::Stopped, false, "No such file or directory",
         "stopped; never connected to /dev/ttyUSB0 (No such file or directory), 0 frames"},
    };
    for (const Case& c : cases) {
        LiveStatus s;
        s.state = c.state;
        s.endpoint = "/dev/ttyUSB0";
        s.everConnected = c.everConnected;
        s.reason = c.reason;
        EXPECT_EQ(s.Text(), c.says);
    }
}

TEST(Live, TcpServersOfEveryShape) {
    test::TempDir scratch;
    const Bytes log = SampleLog(scratch, 1);
    const Bytes small(log.begin(), log.begin() + 3000);
    std::size_t cut = 1500;
    while (log[cut] == 0xC0 || log[cut - 1] == 0xC0) ++cut;  // well inside a frame
    Bytes repeated;
    for (std::uint8_t b : small) {
        repeated.push_back(b);
        if (b == 0xC0) repeated.insert(repeated.end(), 3, 0xC0);
    }
    const Bytes first(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
    const Bytes second(log.begin() + static_cast<std::ptrdiff_t>(cut), log.end());
    Bytes rejoined = first;
    rejoined.push_back(0xC0);  // the cut frame ends here, not in the next connection's bytes
    rejoined.insert(rejoined.end(), second.begin(), second.end());

    struct Case {
        const char* what;
        std::vector<Connection> connections;
        Bytes expected;
        LiveTiming timing;
    };
    LiveTiming silence;
    silence.silence = std::chrono::milliseconds(300);
    const Case cases[] = {
        {"a byte at a time", {{Split(small, 1)}}, small, {}},
        {"FENDs repeated", {{Split(repeated, 700)}}, repeated, {}},
        {"closed mid-frame, back again",
         {{Split(first, 4096)}, {Split(second, 4096)}},
         rejoined,
         {}},
        {"stops answering", {{Split(first, 4096), true}, {Split(second, 4096)}}, rejoined, silence},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        KissServer server(c.connections);
        std::string error;
        const auto endpoint = ParseEndpoint(server.Endpoint(), 0, error);
        std::size_t sent = 0;
        for (const Connection& k : c.connections)
            for (const Bytes& b : k.chunks) sent += b.size();
        const auto captures = LiveSession(
            dir, *endpoint, [&] { return server.Finished(); }, sent, c.timing);
        ASSERT_EQ(captures.size(), 1u) << c.what;
        const std::string held = test::ReadFile(captures[0]);
        EXPECT_TRUE(held == std::string(c.expected.begin(), c.expected.end()))
            << c.what << ": the capture holds " << held.size() << " of " << c.expected.size();
        ExpectSameAsDecodingAfterwards(captures[0]);
    }
}

TEST(Live, BurstOfTenThousandFrames) {
    test::TempDir dir;
    Bytes burst;
    for (int i = 0; i < 10000; ++i) {
        // A telemetry data frame of one PCU_BAT_V sample whose raw value counts up.
        Bytes frame{0x00, 0x0A, 0x0B, 7, 0, 100, 1};
        test::Append(frame, test::LittleEndian(1773482400u + static_cast<unsigned>(i), 4));
        test::Append(frame, {0x01, 0x00, 0xD1, 0x07});
        test::Append(frame, test::LittleEndian(static_cast<unsigned>(i), 2));
        test::Append(burst, test::Kiss(frame));
    }
    KissServer server({{Split(burst, 65536)}});
    std::string error;
    const auto captures = LiveSession(
        dir, *ParseEndpoint(server.Endpoint(), 0, error), [&] { return server.Finished(); },
        burst.size());
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_EQ(test::ReadFile(captures[0]).size(), burst.size());
    ExpectSameAsDecodingAfterwards(captures[0]);
    EXPECT_EQ(test::MemoryRun::SplitLines(test::ReadFile(BaseNameOf(captures[0]) + ".tlm")).size(),
              10001u);
}

TEST(Live, SerialTncThroughAPseudoTerminal) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    std::atomic<bool> written{false};
    std::thread tnc([&] {
        // Give the decoder time to open the port before the first bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (const Bytes& chunk : Split(log, 512)) {
            for (std::size_t done = 0; done < chunk.size();) {
                const ssize_t n = ::write(master, chunk.data() + done, chunk.size() - done);
                if (n > 0) done += static_cast<std::size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        written = true;
    });
    std::string error;
    const auto captures = LiveSession(
        dir, *ParseEndpoint(name, 115200, error), [&] { return written.load(); }, log.size());
    tnc.join();
    ::close(slave);
    ::close(master);
    ASSERT_EQ(captures.size(), 1u);
    EXPECT_TRUE(test::ReadFile(captures[0]) == std::string(log.begin(), log.end()));
    ExpectSameAsDecodingAfterwards(captures[0]);
}

TEST(Live, CapturesEndAfterQuietTimeAndAtMidnight) {
    test::TempDir dir;
    auto now = std::chrono::system_clock::from_time_t(1773532740);  // 2026-03-14T23:59:00Z
    CaptureOptions options;
    options.station = "DL0/ABC.x";
    options.directory = dir.Path().string();
    options.quiet = std::chrono::seconds(60);
    options.now = [&now] { return now; };
    LiveCapture capture(options);
    const std::uint8_t frame[] = {0xC0, 0x00, 0x41, 0xC0};
    capture.OnBytes(frame);
    now += std::chrono::seconds(30);
    capture.OnBytes(frame);  // the same capture
    now += std::chrono::seconds(45);
    capture.OnBytes(frame);  // a new UTC day
    now += std::chrono::seconds(61);
    capture.Tick();  // quiet for too long: ended
    capture.OnBytes(frame);
    capture.Stop();
    std::vector<std::string> names;
    while (auto c = capture.Next(std::chrono::milliseconds(0)))
        names.push_back(fs::path(c->path).filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"DL0_ABC_x-20260314-235900.kss",
                                               "DL0_ABC_x-20260315-000015.kss",
                                               "DL0_ABC_x-20260315-000116.kss"}));
    EXPECT_EQ(fs::file_size(dir / names[0]), 8u);
}

// The frames a KISS stream holds, as the reader cuts them.
std::vector<std::string> FramesIn(const std::string& bytes) {
    MemoryByteSource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    KissFrameReader reader(source);
    FrameBuffer f;
    std::vector<std::string> frames;
    while (reader.NextFrame(f))
        frames.emplace_back(reinterpret_cast<const char*>(&f.bytes[1]),
                            static_cast<std::size_t>(f.ReadableEnd()));
    return frames;
}

// Midnight and the quiet time come wherever they come in the byte stream: a capture still
// ends between two frames, and every frame is whole in exactly one capture.
TEST(Live, CapturesEndOnlyBetweenFrames) {
    test::TempDir scratch;
    const Bytes sample = SampleLog(scratch, 1);
    // The same frames with one FEND between them, as some TNCs send.
    Bytes shared;
    for (std::uint8_t b : sample)
        if (b != 0xC0 || shared.empty() || shared.back() != 0xC0) shared.push_back(b);
    struct Case {
        const char* what;
        const Bytes& log;
        std::size_t piece;
        bool midnight;  // else the quiet time ends the capture
    };
    const Case cases[] = {
        {"midnight, 24-byte pieces", sample, 24, true},
        {"midnight, a byte at a time", sample, 1, true},
        {"midnight, one FEND between frames", shared, 24, true},
        {"quiet time inside a frame", sample, 24, false},
        {"quiet time, one FEND between frames", shared, 7, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto now = std::chrono::system_clock::from_time_t(1773532790);  // 23:59:50Z
        CaptureOptions options;
        options.station = "T";
        options.directory = dir.Path().string();
        options.quiet = std::chrono::seconds(60);
        options.now = [&now] { return now; };
        LiveCapture capture(options);
        const auto pieces = Split(c.log, c.piece);
        // The first piece boundary past the middle that falls inside a frame.
        std::size_t k = pieces.size() / 2;
        while (c.log[k * c.piece - 1] == 0xC0 || c.log[k * c.piece] == 0xC0) ++k;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i == k) {
                now += std::chrono::seconds(c.midnight ? 15 : 61);
                capture.Tick();
            }
            capture.OnBytes(pieces[i]);
        }
        capture.Stop();
        std::vector<std::string> held;
        while (auto next = capture.Next(std::chrono::milliseconds(0)))
            held.push_back(test::ReadFile(next->path));
        ASSERT_EQ(held.size(), 2u) << c.what;
        EXPECT_EQ(held[0].back(), '\xC0') << c.what << ": the first capture ends on a FEND";
        std::vector<std::string> frames = FramesIn(held[0]);
        const std::vector<std::string> second = FramesIn(held[1]);
        frames.insert(frames.end(), second.begin(), second.end());
        EXPECT_TRUE(frames == FramesIn(std::string(c.log.begin(), c.log.end())))
            << c.what << ": " << frames.size() << " frames in the captures";
    }
}

// Each frame is heard when its closing FEND comes in, whichever piece brings it: the side file
// and the capture's own times say so for every frame the reader cuts, across two captures.
TEST(Live, EachFrameIsHeardWhenItsLastByteComesIn) {
    test::TempDir scratch;
    const Bytes log = SampleLog(scratch, 1);
    test::TempDir dir;
    const auto start = std::chrono::system_clock::from_time_t(1773532790);  // 23:59:50Z
    auto now = start;
    CaptureOptions options;
    options.station = "T";
    options.directory = dir.Path().string();
    options.now = [&now] { return now; };
    LiveCapture capture(options);
    // Piece i comes at start + i * 7 ms; the ones after midnight go to a second capture.
    const auto pieces = Split(log, 13);
    std::vector<std::int64_t> endsAt;  // for each FEND of the log, when it came
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        now = start + std::chrono::milliseconds(7 * i) +
              std::chrono::seconds(i > pieces.size() / 2 ? 15 : 0);
        for (std::uint8_t b : pieces[i])
            if (b == 0xC0)
                endsAt.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch())
                        .count());
        capture.OnBytes(pieces[i]);
    }
    capture.Stop();
    std::vector<Capture> captures;
    while (auto next = capture.Next(std::chrono::milliseconds(0))) captures.push_back(*next);
    ASSERT_EQ(captures.size(), 2u);
    // The log's frames in order with the time of the FEND that closes each.
    std::vector<std::int64_t> expected;
    {
        std::size_t fend = 0;
        bool inFrame = false;
        for (std::uint8_t b : log) {
            if (b == 0xC0) {
                if (inFrame) expected.push_back(endsAt[fend]);
                ++fend;
                inFrame = false;
            } else {
                inFrame = true;
            }
        }
    }
    std::vector<std::int64_t> heard;
    for (const Capture& c : captures) {
        const auto kept = ReadHeardTimes(c.path);
        ASSERT_TRUE(kept) << c.path << " has its side file";
        const std::string bytes = test::ReadFile(c.path);
        MemoryByteSource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        KissFrameReader reader(source);
        FrameBuffer f;
        while (reader.NextFrame(f)) {
            const auto t = kept->At(reader.FrameOffset());
            ASSERT_TRUE(t) << c.path << ": frame at " << reader.FrameOffset();
            EXPECT_EQ(c.heard->At(reader.FrameOffset()), t) << "the capture's own times agree";
            heard.push_back(*t);
        }
    }
    EXPECT_EQ(heard, expected);
    // The first frame closes in the fourth piece.
    EXPECT_EQ(test::ReadFile(HeardTimesPath(captures[0].path)).substr(0, 27),
              "1 2026-03-14T23:59:50.021Z\n");
}

// A side file that cannot be what a capture wrote stops its import with the line and why (a
// line far too long before it is held); one whose last line a kill tore, or that ends in NUL
// bytes, gives the times of its whole lines.
TEST(Live, SideFilesThatAreNotTimesAreRefused) {
    test::TempDir dir;
    const std::string log = dir / "c.kss";
    EXPECT_EQ(ReadHeardTimes(log), nullptr) << "a log without times has none";
    struct Case {
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n", ""},
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n77 2026-03-14T10:0", ""},
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n77 2026-03-14T10:00:06.1", ""},
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n" + std::string(4096, '\0'), ""},
        // However long the file system's run of NULs; but a line of 300 KB is no time.
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n" + std::string(300000, '\0'),
         ""},
        {"1 2026-03-14T10:00:04.123Z\n40 2026-03-14T10:00:05.000Z\n" + std::string(300000, '7'),
         "c.kss.heard:3: a line longer than 4096 bytes"},
        {"1 2026-03-14T10:00:04.123Z\n" + std::string(5000, '\0') + "\n", "c.kss.heard:2: not"},
        {"1 2026-03-14T10:00:04Z\n", "c.kss.heard:1: not"},
        {"1 2026-03-14T10:00:04.123Z\nx 2026-03-14T10:00:04.123Z\n", "c.kss.heard:2: not"},
        {"1 2026-02-30T10:00:04.123Z\n", "c.kss.heard:1: not"},
        {"9 2026-03-14T10:00:04.123Z\n9 2026-03-14T10:00:04.124Z\n",
         "c.kss.heard:2: the offsets do not grow"},
    };
    for (const Case& k : cases) {
        test::WriteFile(HeardTimesPath(log), k.text);
        std::string error;
        try {
            const auto times = ReadHeardTimes(log);
            EXPECT_EQ(times->At(40), 1773482405000) << k.text;
            EXPECT_EQ(times->At(2), std::nullopt) << k.text;
        } catch (const HeardTimesError& e) {
            error = e.what();
        }
        EXPECT_EQ(error.empty(), *k.says == '\0') << k.text << error;
        EXPECT_NE(error.find(k.says), std::string::npos) << error;
    }
    // A live decoding takes the times in order: those taken are forgotten.
    HeardTimes taken;
    for (std::uint64_t offset : {1, 40, 77})
        taken.Add(offset, 1000 * static_cast<std::int64_t>(offset));
    EXPECT_EQ(taken.Take(40), 40000);
    EXPECT_EQ(taken.At(1), std::nullopt);
    EXPECT_EQ(taken.Take(60), std::nullopt);
    EXPECT_EQ(taken.Take(77), 77000);
    fs::remove(HeardTimesPath(log));
    fs::create_symlink(dir / "elsewhere", HeardTimesPath(log));
    try {
        ReadHeardTimes(log);
        ADD_FAILURE() << "a link is not followed";
    } catch (const HeardTimesError& e) {
        EXPECT_NE(std::string(e.what()).find("c.kss.heard: is a symbolic link, which is not "
                                             "followed; put a copy of the file it points to in "
                                             "its place"),
                  std::string::npos)
            << e.what();
    }
}

// A capture whose side file a kill tore is imported whole: each frame, those after the tear
// without a time heard, and stderr says how many.
TEST(Live, ACaptureWithATornSideFileIsImportedWhole) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    test::WriteFile(dir / "c.kss", log);
    MemoryByteSource source(log);
    KissFrameReader reader(source);
    FrameBuffer f;
    std::vector<std::uint64_t> offsets;
    while (reader.NextFrame(f)) offsets.push_back(reader.FrameOffset());
    ASSERT_GT(offsets.size(), 10u);
    std::string heard;
    for (std::size_t i = 0; i < 10; ++i)
        heard += HeardTimesLine(offsets[i], 1773482404000 + 1000 * static_cast<std::int64_t>(i));
    heard += std::to_string(offsets[10]) + " 2026-03-14T10:0";
    test::WriteFile(HeardTimesPath(dir / "c.kss"), heard);
    const test::Ended e = test::Exec({NOVARIK_CLI, "import", "--archive", dir / "a.sqlite",
                                      "--station", "DL0ABC", dir / "c.kss"},
                                     dir);
    EXPECT_EQ(e.status, 0) << e.err;
    // Every frame stored (the log has one that is not data), nine or ten with their times.
    const auto number = [](const std::string& text, const std::string& after) {
        const auto at = text.find(after);
        return at == std::string::npos ? 0 : std::stoul(text.substr(at + after.size()));
    };
    const std::size_t stored = number(e.out, "a.sqlite: ");
    const std::size_t unheard = number(e.err, "c.kss.heard: ");
    fs::remove(HeardTimesPath(dir / "c.kss"));
    const test::Ended plain = test::Exec({NOVARIK_CLI, "import", "--archive", dir / "b.sqlite",
                                          "--station", "DL0ABC", dir / "c.kss"},
                                         dir);
    EXPECT_EQ(stored, number(plain.out, "b.sqlite: ")) << e.out << plain.out;
    // The first ten cuts of the reader hold a few of the line noise's, which are no frames.
    EXPECT_GT(unheard, 0u) << e.err;
    EXPECT_LE(stored - unheard, 10u) << e.err;
    EXPECT_GE(stored - unheard, 5u) << e.err;
    EXPECT_NE(e.err.find(" frames have no time heard (the file ends before them"),
              std::string::npos)
        << e.err;
    // A side file that cannot be read refuses the capture, and says how to store it anyway.
    test::WriteFile(HeardTimesPath(dir / "c.kss"), std::string("1 9999-12-31T23:59:59.000Z\n"));
    const test::Ended refused = test::Exec({NOVARIK_CLI, "import", "--archive", dir / "d.sqlite",
                                            "--station", "DL0ABC", dir / "c.kss"},
                                           dir);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("(move c.kss.heard aside to store the capture without the times it "
                               "was heard)"),
              std::string::npos)
        << refused.err;
}

// The decoder reads a capture back from its file: a backlog it has not decoded yet waits on
// disk, not in memory.
TEST(Live, BacklogWaitsOnDiskNotInMemory) {
    auto resident = [] {
        long pages = 0, rss = 0;
        std::FILE* f = std::fopen("/proc/self/statm", "r");
        EXPECT_EQ(std::fscanf(f, "%ld %ld", &pages, &rss), 2);
        std::fclose(f);
        return rss * ::sysconf(_SC_PAGESIZE);
    };
    test::TempDir dir;
    CaptureOptions options;
    options.station = "T";
    options.directory = dir.Path().string();
    LiveCapture capture(options);
    const Bytes piece(1 << 20, 0x41);
    const long before = resident();
    for (int i = 0; i < 64; ++i) capture.OnBytes(piece);
    const long grown = resident() - before;
    EXPECT_LT(grown, 16L << 20) << "64 MB received, none decoded yet";
    auto next = capture.Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(next);
    capture.Stop();
    std::vector<std::uint8_t> block(1 << 16);
    std::uint64_t read = 0;
    while (std::size_t n = next->stream->Read(block.data(), block.size())) read += n;
    EXPECT_EQ(read, 64u << 20);
    EXPECT_FALSE(next->stream->MayGrow());
}

// A server that accepts and closes at once is called less and less often, as one that cannot
// be reached is.
TEST(Live, ConnectionsThatBringNothingBackOff) {
    KissServer server(std::vector<Connection>(6));
    std::string error;
    LiveTiming timing;
    timing.firstRetry = std::chrono::milliseconds(20);
    timing.maxRetry = std::chrono::milliseconds(160);
    std::mutex mutex;
    std::vector<long> pauses;
    LiveSource source(*ParseEndpoint(server.Endpoint(), 0, error),
                      {{},
                       {},
                       [&](const LiveStatus& s) {
                           if (s.state != LiveStatus::State::WaitingToReconnect) return;
                           std::lock_guard lock(mutex);
                           pauses.push_back(static_cast<long>(s.retryIn.count()));
                       }},
                      timing);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex);
            if (pauses.size() >= 6) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    source.Stop();
    std::lock_guard lock(mutex);
    ASSERT_GE(pauses.size(), 6u);
    EXPECT_EQ(std::vector<long>(pauses.begin(), pauses.begin() + 6),
              (std::vector<long>{20, 40, 80, 160, 160, 160}));
}

TEST(Live, SourcesThatCanBeNoTncAreRefused) {
    test::TempDir dir;
    test::WriteFile(dir / "file.kss", std::string("x"));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int master = -1, slave = -1;
    char tty[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, tty, nullptr, nullptr), 0);
    struct Case {
        std::string source;
        unsigned baud;
        const char* message;  // empty: taken
    };
    const Case cases[] = {
        {dir / "file.kss", 9600, "is a regular file, not a serial port; SOURCE is the HOST:PORT"},
        {dir / "fifo", 9600, "is a FIFO, not a serial port"},
        {dir.Path().string(), 9600, "is a folder, not a serial port"},
        {"/dev/null", 9600, "is a device but not a serial port"},
        {tty, 0, "0 is not a serial speed"},
        {tty, 1, "1 is not a serial speed"},
        {tty, 99999999, "99999999 is not a serial speed"},
        {"localhost", 9600, "neither HOST:PORT nor a serial device; SOURCE is"},
        {tty, 9600, ""},
        {tty, 115200, ""},
        {"/dev/ttyUSB-not-plugged-in", 9600, ""},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto endpoint = ParseEndpoint(c.source, c.baud, error);
        EXPECT_EQ(endpoint.has_value(), *c.message == '\0') << c.source << " " << c.baud;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    ::close(slave);
    ::close(master);
}

// novarik-cli live as a process: what it prints must never hold up decoding or stopping.
struct LiveProcess {
    pid_t pid = -1;
    int outRead = -1;  // the read end of its stdout, if a pipe
};

// Starts `novarik-cli live` in dir against endpoint with stdout into a pipe (closed at once when
// closeReader; of 4 KiB, which fills at once, unless a reader keeps up) and stderr into
// dir/stderr.txt.
LiveProcess StartLive(const test::TempDir& dir, const std::string& endpoint, bool closeReader,
                      const std::vector<std::string>& extra = {}, bool smallPipe = true) {
    std::vector<std::string> args = {
        NOVARIK_CLI, "--date-format", "dd.mm.yyyy", "--decimal-separator", ".",
        "live",      "--station",     "T",          "--capture-dir",       dir.Path().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(endpoint);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    if (smallPipe) ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    LiveProcess p;
    const std::string errPath = dir / "stderr.txt";  // made before fork, as all the child needs
    p.pid = ::fork();
    if (p.pid == 0) {
        ::dup2(fds[1], 1);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 2);
        ::close(fds[0]);
        ::execv(NOVARIK_CLI, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (closeReader) {
        ::close(fds[0]);
    } else {
        p.outRead = fds[0];
    }
    return p;
}

int StopAndReap(const LiveProcess& p, int signal, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(p.pid, signal);
    int raw = 0;
    ::waitpid(p.pid, &raw, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (p.outRead >= 0) ::close(p.outRead);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Reads fd to its end into out, on a thread of its own; seen, when given, is told each piece
// as it comes (for a test that waits on a line while the program runs).
std::thread ReadAll(int fd, std::string& out, std::function<void(std::string_view)> seen = {}) {
    return std::thread([fd, &out, seen = std::move(seen)] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            out.append(buf, static_cast<std::size_t>(n));
            if (seen) seen({buf, static_cast<std::size_t>(n)});
        }
    });
}

// Waits until the session has the whole log in its capture and its report has stopped growing.
std::string WaitForWholeCapture(const test::TempDir& dir, std::size_t size) {
    std::string capture;
    std::uintmax_t report = 0;
    int still = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && still < 6) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& e : fs::directory_iterator(dir.Path()))
            if (e.path().extension() == ".kss") capture = e.path();
        if (capture.empty() || fs::file_size(capture) != size) continue;
        std::error_code ec;
        const std::uintmax_t now = fs::file_size(BaseNameOf(capture) + ".txt", ec);
        still = !ec && now == report && now > 0 ? still + 1 : 0;
        report = ec ? 0 : now;
    }
    return capture;
}

TEST(Live, PrintingNeverHoldsUpDecodingOrStopping) {
    test::TempDir scratch;
    const Bytes log = SampleLog(scratch, 3);
    struct Case {
        const char* what;
        bool closeReader;  // else nobody reads the pipe
        int signal;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"stdout not read, SIGTERM", false, SIGTERM, 143, "standard output is not being read"},
        {"stdout not read, SIGINT", false, SIGINT, 130, "standard output is not being read"},
        {"stdout closed (EPIPE), SIGTERM", true, SIGTERM, 143, "standard output: Broken pipe"},
        {"terminal closed: SIGHUP", false, SIGHUP, 129, "stopped by signal 1"},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        KissServer server({{Split(log, 4096), true}});
        const LiveProcess p = StartLive(dir, server.Endpoint(), c.closeReader);
        const std::string capture = WaitForWholeCapture(dir, log.size());
        double seconds = 0;
        const int status = StopAndReap(p, c.signal, seconds);
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_LT(seconds, 3.0) << c.what << ": the stop was taken at once";
        EXPECT_NE(test::ReadFile(dir / "stderr.txt").find(c.says), std::string::npos)
            << c.what << ": " << test::ReadFile(dir / "stderr.txt");
        ASSERT_FALSE(capture.empty()) << c.what;
        EXPECT_EQ(fs::file_size(capture), log.size()) << c.what;
        ExpectSameAsDecodingAfterwards(capture);
    }
}

// A pass whose battery goes below its red limit and comes back: a line for each, as they
// happen, and the station's program run once for each, with the alarm in its arguments.
TEST(Live, AlarmsAreSaidAsTheyComeAndGo) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    test::WriteFile(dir / "limits.txt",
                    std::string("PCU_BAT_V 12.55 - 12.45 -\nTMP_BAT - 15 - 30\n"));
    // It also counts the sockets it holds: the TNC's connection is not for it to keep open.
    test::WriteFile(dir / "notify",
                    "#!/bin/sh\necho \"$@ $NOVARIK_ALARM_LEVEL\" >> " + (dir / "notified.txt") +
                        "\nls -l /proc/$$/fd | grep -c socket >> " + (dir / "sockets.txt") + "\n");
    fs::permissions(dir / "notify", fs::perms::owner_all);
    KissServer server({{Split(log, 4096), true}});
    const LiveProcess p =
        StartLive(dir, server.Endpoint(), false,
                  {"--limits", dir / "limits.txt", "--on-alarm", dir / "notify"}, false);
    std::string out;
    std::thread reader = ReadAll(p.outRead, out);
    const bool whole = !WaitForWholeCapture(dir, log.size()).empty();
    ::kill(p.pid, SIGTERM);
    int raw = 0;
    ::waitpid(p.pid, &raw, 0);
    reader.join();
    ::close(p.outRead);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 143) << test::ReadFile(dir / "stderr.txt");
    // One alarm whose level rises and falls; one the stop ends, which runs no program.
    std::string said;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("beacon ") && !line.starts_with("status: ") &&
            !line.starts_with("capture: ") && !line.starts_with(dir.Path().string()))
            said += line + "\n";
    EXPECT_EQ(said,
              "alarm: TMP_BAT yellow, 17.2552437 C beyond 15 C at 2026-03-14T10:02:33Z, frame 44\n"
              "alarm: PCU_BAT_V yellow, 12.5180879 V beyond 12.55 V at 2026-03-14T10:06:11Z, "
              "frame 102\n"
              "level: PCU_BAT_V red, 12.4463003 V beyond 12.45 V at 2026-03-14T10:06:37Z, "
              "frame 109\n"
              "level: PCU_BAT_V yellow, 12.5021351 V beyond 12.55 V at 2026-03-14T10:10:16Z, "
              "frame 168\n"
              "cleared: PCU_BAT_V red at 2026-03-14T10:11:03Z, frame 181\n"
              "ended: TMP_BAT yellow, open at the end of the pass\n");
    EXPECT_NE(out.find("1 red, 1 yellow alarms"), std::string::npos) << out;
    EXPECT_EQ(test::ReadFile(dir / "notified.txt"),
              "raised TMP_BAT yellow 17.2552437 C 15 2026-03-14T10:02:33Z yellow\n"
              "raised PCU_BAT_V yellow 12.5180879 V 12.55 2026-03-14T10:06:11Z yellow\n"
              "level PCU_BAT_V red 12.4463003 V 12.45 2026-03-14T10:06:37Z red\n"
              "level PCU_BAT_V yellow 12.5021351 V 12.55 2026-03-14T10:10:16Z yellow\n"
              "cleared PCU_BAT_V red 12.4463003 V 12.45 2026-03-14T10:11:03Z red\n");
    EXPECT_EQ(test::ReadFile(dir / "sockets.txt"), "0\n0\n0\n0\n0\n");
}

// A stop while a beacon frame is half received: the capture keeps every byte, the report reads
// the half frame as it reads any, but no beacon row of zeros and no alarm comes of it.
TEST(Live, AStopInsideABeaconFrameMakesNoValuesOfIt) {
    test::TempDir dir;
    Bytes log = SampleLog(dir, 1);
    // The first beacon frame's opening FEND and its first 20 bytes.
    std::size_t at = 0;
    while (!(log[at] == 0xC0 && log[at + 1] == 0x00 && log[at + 6] == 0x8C)) ++at;
    log.insert(log.end(), log.begin() + static_cast<std::ptrdiff_t>(at),
               log.begin() + static_cast<std::ptrdiff_t>(at + 21));
    test::WriteFile(dir / "limits.txt", std::string("battery_voltage 11.8 14.2 11.2 14.6\n"));
    KissServer server({{Split(log, 4096), true}});
    const LiveProcess p = StartLive(dir, server.Endpoint(), false,
                                    {"--limits", dir / "limits.txt", "--export", "csv"}, false);
    std::string out;
    std::thread reader = ReadAll(p.outRead, out);
    const std::string capture = WaitForWholeCapture(dir, log.size());
    double stopping = 0;
    const int status = StopAndReap(LiveProcess{p.pid, -1}, SIGTERM, stopping);
    reader.join();
    ::close(p.outRead);
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(status, 143);
    EXPECT_EQ(test::ReadFile(capture), std::string(log.begin(), log.end()));
    const std::string base = BaseNameOf(capture);
    std::vector<std::string> rows;
    std::istringstream beacons(test::ReadFile(base + ".beacons.csv"));
    for (std::string line; std::getline(beacons, line);) rows.push_back(line);
    ASSERT_EQ(rows.size(), 59u);  // the header, 57 whole beacons and the half one
    EXPECT_TRUE(rows.back().ends_with(std::string(kBeaconFields.size(), ',') + "1")) << rows.back();
    for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_TRUE(rows[i].ends_with(",0")) << i;
    EXPECT_EQ(test::ReadFile(base + ".alarms.csv"),
              "time,frame,name,value,unit,level,limit,cleared,cleared_frame,highest_level,"
              "highest_at\n");
    EXPECT_EQ(out.find("alarm: "), std::string::npos) << out;
    EXPECT_NE(out.find("beacon 58  2026-03-14T10:00:04Z  short frame, no values\n"),
              std::string::npos)
        << out;
}

// A station's program that never ends, at every flicker of a value about its limit: decoding
// keeps pace, the programs that fail are said, and a stop ends the session at once.
TEST(Live, AlarmProgramsNeverHoldUpDecodingOrStopping) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 2);
    // Noise about these limits raises and clears alarms again and again.
    test::WriteFile(dir / "limits.txt",
                    std::string("power_current - 0.96 - -\nbattery_voltage - 12.72 - -\n"
                                "ENG_CHRG_I - 0.5 - -\n"));
    test::WriteFile(dir / "stuck", "#!/bin/sh\necho $$ >> " + (dir / "pids.txt") +
                                       "\n[ \"$1\" = cleared ] && exit 3\nexec sleep 600\n");
    fs::permissions(dir / "stuck", fs::perms::owner_all);
    KissServer server({{Split(log, 4096), true}});
    const auto start = std::chrono::steady_clock::now();
    const LiveProcess p =
        StartLive(dir, server.Endpoint(), false,
                  {"--limits", dir / "limits.txt", "--on-alarm", dir / "stuck"}, false);
    std::string out;
    std::thread reader = ReadAll(p.outRead, out);
    const bool whole = !WaitForWholeCapture(dir, log.size()).empty();
    const double decoding =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The first program holds the next back 2 s: the second (a clearing, which fails) starts.
    EXPECT_TRUE(test::WaitUntil([&] {
        const std::string err = test::ReadFile(dir / "stderr.txt");
        return err.find(") ended with status 3") != std::string::npos &&
               err.find("folded into its latest") != std::string::npos;
    }));
    double stopping = 0;
    const int status = StopAndReap(LiveProcess{p.pid, -1}, SIGTERM, stopping);
    // The programs were left to finish on their own (holding the session's output): ended here.
    std::istringstream pids(test::ReadFile(dir / "pids.txt"));
    for (pid_t pid = 0; pids >> pid;) ::kill(pid, SIGKILL);
    reader.join();
    ::close(p.outRead);
    ASSERT_TRUE(whole);
    EXPECT_LT(decoding, 10.0) << "decoding waited for the programs";
    EXPECT_EQ(status, 143);
    EXPECT_LT(stopping, 3.0) << "the stop waited for the programs";
    std::size_t events = 0;
    for (auto at = out.find("alarm: "); at != std::string::npos; at = out.find("alarm: ", at + 1))
        ++events;
    EXPECT_GT(events, 15u) << out;
    const std::string err = test::ReadFile(dir / "stderr.txt");
    EXPECT_NE(err.find(") ended with status 3"), std::string::npos) << err;
    EXPECT_NE(err.find("the waiting events of one alarm are folded into its latest"),
              std::string::npos)
        << err;

    // A program that cannot be run is refused before anything starts.
    for (const auto& [program, says] : std::vector<std::pair<std::string, std::string>>{
             {dir / "missing", "No such file or directory"},
             {dir / "limits.txt", "is not executable"},
             {dir.Path().string(), "is not a regular file"},
             {"no-such-program-anywhere", "no such program on PATH"}}) {
        const test::Ended e = test::Exec({NOVARIK_CLI, "live", "--on-alarm", program,
                                          "--capture-dir", dir.Path().string(), "127.0.0.1:9"},
                                         dir);
        EXPECT_EQ(e.status, 2) << program;
        EXPECT_NE(e.err.find("--on-alarm " + program + ": " + says), std::string::npos) << e.err;
    }
}

// An alarm program starts as a shell would start it: no signal blocked or ignored, so that its
// own timeouts work and a stop of the session's programs reaches it.
TEST(Live, AlarmProgramsStartWithCleanSignals) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    test::WriteFile(dir / "limits.txt", std::string("battery_voltage - 12.72 - -\n"));
    test::WriteFile(dir / "program",
                    "#!/bin/sh\n"
                    // Read by the shell itself: a command it started would read it while
                    // the shell blocks every signal around starting it (dash's vfork).
                    "while read -r key value; do case $key in SigBlk:|SigIgn:) "
                    "echo \"$key $value\";; esac; done < /proc/$$/status > " +
                        (dir / "signals.$$") +
                        "\n"
                        "start=$(date +%s%N)\ntimeout 1 sleep 30\nstatus=$?\n"
                        "echo $status $(( ($(date +%s%N) - start) / 1000000 )) >> " +
                        (dir / "timed.txt") + "\n");
    fs::permissions(dir / "program", fs::perms::owner_all);
    KissServer server({{Split(log, 4096), true}});
    const LiveProcess p =
        StartLive(dir, server.Endpoint(), true,
                  {"--limits", dir / "limits.txt", "--on-alarm", dir / "program"}, false);
    // timeout(1) ends its sleep after a second, which a blocked SIGTERM would keep for 30 s.
    const bool ended =
        test::WaitUntil([&] { return fs::exists(dir / "timed.txt"); }, std::chrono::seconds(15));
    double stopping = 0;
    EXPECT_EQ(StopAndReap(p, SIGTERM, stopping), 143);
    EXPECT_LT(stopping, 3.0);
    ASSERT_TRUE(ended) << test::ReadFile(dir / "stderr.txt");
    std::istringstream timed(test::ReadFile(dir / "timed.txt"));
    int status = 0, ms = 0;
    timed >> status >> ms;
    EXPECT_EQ(status, 124) << "timeout(1) ended the sleep";
    EXPECT_LT(ms, 5000);
    // The standard signals (1 to 31; glibc's own two real-time signals are ignored by its
    // posix_spawn itself, and no program uses them).
    int programs = 0;
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        if (entry.path().filename().string().rfind("signals.", 0) != 0) continue;
        ++programs;
        std::istringstream in(test::ReadFile(entry.path()));
        std::string blockedName, blocked, ignoredName, ignored;
        in >> blockedName >> blocked >> ignoredName >> ignored;
        EXPECT_EQ(blockedName + blocked, "SigBlk:0000000000000000");
        ASSERT_EQ(ignoredName, "SigIgn:");
        EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffu, 0u) << ignored;
    }
    EXPECT_GT(programs, 0);
}

TEST(Live, EndpointsAreChecked) {
    std::string error;
    EXPECT_TRUE(ParseEndpoint("localhost:8001", 0, error));
    EXPECT_TRUE(ParseEndpoint("[::1]:8100", 0, error));
    EXPECT_EQ(ParseEndpoint("[::1]:8100", 0, error)->host, "::1");
    EXPECT_TRUE(ParseEndpoint("/dev/ttyUSB0", 9600, error)->serial);
    for (const char* bad : {"localhost", "localhost:", ":8001", "host:99999", "host:x1"}) {
        EXPECT_FALSE(ParseEndpoint(bad, 0, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace novarik

// --- Publishing to an MQTT broker -------------------------------------------------------------

namespace novarik {
namespace {

using test::Broker;
using test::Subscriber;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string FileEnding(const test::TempDir& dir, const std::string& ending) {
    for (const auto& e : fs::directory_iterator(dir.Path()))
        if (e.path().string().ends_with(ending)) return test::ReadFile(e.path());
    return {};
}

int Reap(pid_t pid) {
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Stops a session whose stdout a reader drains: its exit status once the reader has all.
int EndLive(const LiveProcess& p, std::thread& reader) {
    ::kill(p.pid, SIGTERM);
    const int status = Reap(p.pid);
    reader.join();
    ::close(p.outRead);
    return status;
}

// The sample pass, live, with limits: each beacon published as the beacons export's row, each
// telemetry frame's samples as the samples export's rows, every alarm event, and the status,
// "offline" at the end.
TEST(Mqtt, PublishesWhatLiveDecodes) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    test::WriteFile(dir / "limits.txt",
                    std::string("PCU_BAT_V 12.55 - 12.45 -\nTMP_BAT - 15 - 30\n"));
    Broker broker(dir);
    ASSERT_EQ(broker.problem, "");
    Subscriber subscriber(broker.Port());
    ASSERT_TRUE(subscriber.Subscribed());
    KissServer server({{Split(log, 4096), true}});
    const LiveProcess p = StartLive(
        dir, server.Endpoint(), false,
        {"--limits", dir / "limits.txt", "--export", "jsonl", "--mqtt", broker.Url()}, false);
    std::string out;
    std::thread reader = ReadAll(p.outRead, out);
    const std::string capture = WaitForWholeCapture(dir, log.size());
    const auto beacons = subscriber.Await("station/beacon", 57);
    const int status = EndLive(p, reader);
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(status, 143) << test::ReadFile(dir / "stderr.txt");
    EXPECT_EQ(beacons, Lines(FileEnding(dir, ".beacons.jsonl")));
    EXPECT_EQ(beacons.size(), 57u);
    // Each message a frame's samples, in order: together the samples export.
    std::vector<std::string> rows;
    for (const std::string& frame : subscriber.Await("station/samples", 1)) {
        ASSERT_TRUE(frame.starts_with("[{") && frame.ends_with("}]")) << frame;
        for (std::size_t at = 1; at < frame.size() - 1;) {
            const std::size_t end = frame.find("},{", at);
            rows.push_back(
                frame.substr(at, (end == std::string::npos ? frame.size() - 1 : end + 1) - at));
            at = end == std::string::npos ? frame.size() : end + 2;
        }
    }
    EXPECT_EQ(rows, Lines(FileEnding(dir, ".samples.jsonl")));
    // Every event with the value, limit and time of the change it announces (as the terminal
    // says it), then the alarm's row as the alarms export has it at that moment.
    std::vector<std::string> events;
    for (const std::string& a : subscriber.Await("station/alarm", 6))
        events.push_back(a.substr(0, a.find(",\"time\"")) + " " +
                         a.substr(a.find("\"name\""), a.find(",\"value\"") - a.find("\"name\"")));
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"event":"raised","level_now":"yellow","event_time":"2026-03-14T10:02:33Z","event_value":17.2552437,"event_limit":15 "name":"TMP_BAT")",
                          R"({"event":"raised","level_now":"yellow","event_time":"2026-03-14T10:06:11Z","event_value":12.5180879,"event_limit":12.55 "name":"PCU_BAT_V")",
                          R"({"event":"level","level_now":"red","event_time":"2026-03-14T10:06:37Z","event_value":12.4463003,"event_limit":12.45 "name":"PCU_BAT_V")",
                          R"({"event":"level","level_now":"yellow","event_time":"2026-03-14T10:10:16Z","event_value":12.5021351,"event_limit":12.55 "name":"PCU_BAT_V")",
                          R"({"event":"cleared","level_now":"ok","event_time":"2026-03-14T10:11:03Z","event_value":null,"event_limit":null "name":"PCU_BAT_V")",
                          R"({"event":"ended","level_now":"yellow","event_time":"2026-03-14T10:02:33Z","event_value":null,"event_limit":null "name":"TMP_BAT")",
                      }));
    const auto alarms = subscriber.Of("station/alarm");
    ASSERT_EQ(alarms.size(), 6u);
    EXPECT_NE(alarms[4].find(
                  R"("cleared":"2026-03-14T10:11:03Z","cleared_frame":181,"highest_level":"red")"),
              std::string::npos)
        << alarms[4];
    const auto statuses = subscriber.Await("station/status", 2);
    ASSERT_GE(statuses.size(), 2u);
    // The link's status comes before its first beacon, and tells of no frame yet.
    const auto topics = subscriber.Topics();
    EXPECT_LT(std::find(topics.begin(), topics.end(), "station/status"),
              std::find(topics.begin(), topics.end(), "station/beacon"));
    EXPECT_NE(statuses.front().find(R"("frames":0,)"), std::string::npos) << statuses.front();
    EXPECT_NE(statuses.front().find(R"("state":"connect)"), std::string::npos) << statuses.front();
    EXPECT_NE(statuses.front().find(R"("tnc":")" + server.Endpoint() + "\""), std::string::npos);
    EXPECT_TRUE(statuses.back().starts_with(R"({"state":"offline")")) << statuses.back();
    EXPECT_NE(statuses.back().find(R"("frames":216,)"), std::string::npos) << statuses.back();
    // Its alarms counted as the decode's summary counts them, by the highest level reached:
    // the alarms export's rows.
    int red = 0, yellow = 0;
    for (const std::string& row : Lines(FileEnding(dir, ".alarms.jsonl")))
        ++(row.find(R"("highest_level":"red")") != std::string::npos ? red : yellow);
    EXPECT_EQ(red, 1);
    EXPECT_NE(statuses.back().find("\"red_alarms\":" + std::to_string(red) +
                                   ",\"yellow_alarms\":" + std::to_string(yellow) + ","),
              std::string::npos)
        << statuses.back();
    EXPECT_NE(out.find("mqtt: publishing to " + broker.Url()), std::string::npos) << out;
}

// A TNC that sends a log's first part, then the rest once told.
class GatedTnc {
  public:
    GatedTnc(Bytes first, Bytes rest) : first_(std::move(first)), rest_(std::move(rest)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        endpoint_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            ::send(fd, first_.data(), first_.size(), MSG_NOSIGNAL);
            while (!open_ && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::send(fd, rest_.data(), rest_.size(), MSG_NOSIGNAL);
            while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(fd);
        });
    }
    ~GatedTnc() {
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    const std::string& Endpoint() const { return endpoint_; }
    void SendRest() { open_ = true; }

  private:
    Bytes first_, rest_;
    int listener_ = -1;
    std::string endpoint_;
    std::atomic<bool> open_{false}, done_{false};
    std::thread thread_;
};

// The broker stopped for 10 s in the middle of a pass: decoding and the capture go on as
// before; the beacons heard meanwhile reach the broker once it is back, the samples it could
// not take are counted and said.
TEST(Mqtt, ABrokerAwayMidPassCostsOnlySamples) {
    test::TempDir dir;
    const Bytes log = SampleLog(dir, 1);
    const auto half = static_cast<std::ptrdiff_t>(log.size() / 2);
    GatedTnc tnc(Bytes(log.begin(), log.begin() + half), Bytes(log.begin() + half, log.end()));
    Broker broker(dir);
    ASSERT_EQ(broker.problem, "");
    auto subscriber = std::make_unique<Subscriber>(broker.Port());
    ASSERT_TRUE(subscriber->Subscribed());
    const LiveProcess p =
        StartLive(dir, tnc.Endpoint(), false, {"--export", "jsonl", "--mqtt", broker.Url()}, false);
    std::string out;
    std::mutex mutex;
    std::string said;  // out so far, for the waits below
    std::thread reader = ReadAll(p.outRead, out, [&](std::string_view piece) {
        std::lock_guard lock(mutex);
        said += piece;
    });
    auto hasSaid = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        return said.find(text) != std::string::npos;
    };
    const std::size_t before = subscriber->Await("station/beacon", 20).size();
    EXPECT_GE(before, 20u);
    broker.Stop();
    // The rest of the pass comes once the session knows the broker is away; the broker is
    // back once the whole pass is decoded, and is found at the session's next try.
    EXPECT_TRUE(test::WaitUntil([&] { return hasSaid("mqtt: lost " + broker.Url()); }));
    tnc.SendRest();
    const std::string capture = WaitForWholeCapture(dir, log.size());
    EXPECT_EQ(broker.Start(), "");
    const auto beacons = subscriber->Await("station/beacon", 57);
    const int status = EndLive(p, reader);
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(status, 143) << test::ReadFile(dir / "stderr.txt");
    EXPECT_EQ(fs::file_size(capture), log.size());
    ExpectSameAsDecodingAfterwards(capture);
    // QoS 1 is at least once: what the broker had not acknowledged when it went is sent again.
    std::vector<std::string> once;
    for (const std::string& b : beacons)
        if (std::find(once.begin(), once.end(), b) == once.end()) once.push_back(b);
    EXPECT_EQ(once, Lines(FileEnding(dir, ".beacons.jsonl")));
    EXPECT_NE(out.find("mqtt: lost " + broker.Url()), std::string::npos) << out;
    EXPECT_NE(out.find(": 0 beacon and alarm, "), std::string::npos) << out;
    EXPECT_NE(out.find(" sample messages dropped so far"), std::string::npos) << out;
    const auto statuses = subscriber->Of("station/status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().find(R"("dropped_samples":0)"), std::string::npos) << statuses.back();
}

// A broker that asks for a password: a wrong one is refused at the start, before anything is
// captured; the right one (from a file only its owner reads) publishes, and when the program
// vanishes the broker says "offline" for it.
TEST(Mqtt, PasswordsAndTheLastWill) {
    test::TempDir dir;
    ASSERT_EQ(test::Exec({"/usr/bin/mosquitto_passwd", "-c", "-b", dir / "passwords", "station",
                          "right horse battery"},
                         dir)
                  .status,
              0);
    fs::permissions(dir / "passwords", fs::perms::owner_read | fs::perms::owner_write);
    Broker broker(dir, "allow_anonymous false\npassword_file " + (dir / "passwords") + "\n");
    ASSERT_EQ(broker.problem, "");
    const Bytes log = SampleLog(dir, 1);
    KissServer server({{Split(log, 4096), true}});
    ::setenv("NOVARIK_MQTT_PASSWORD", "wrong", 1);
    const LiveProcess wrong =
        StartLive(dir, server.Endpoint(), true, {"--mqtt", broker.Url("station@")}, false);
    EXPECT_EQ(Reap(wrong.pid), 1);
    ::unsetenv("NOVARIK_MQTT_PASSWORD");
    EXPECT_NE(test::ReadFile(dir / "stderr.txt")
                  .find("--mqtt " + broker.Url("station@") +
                        ": the broker refused the connection: Connection Refused: not authorised."),
              std::string::npos)
        << test::ReadFile(dir / "stderr.txt");
    for (const auto& e : fs::directory_iterator(dir.Path()))
        EXPECT_NE(e.path().extension(), ".kss") << "nothing captured";

    test::WriteFile(dir / "secret", std::string("right horse battery\n"));
    fs::permissions(dir / "secret", fs::perms::owner_read | fs::perms::owner_write);
    Subscriber subscriber(broker.Port(), "station", "right horse battery");
    ASSERT_TRUE(subscriber.Subscribed());
    const LiveProcess right = StartLive(
        dir, server.Endpoint(), true,
        {"--mqtt", broker.Url("station@"), "--mqtt-password-file", dir / "secret"}, false);
    EXPECT_EQ(subscriber.Await("station/beacon", 57).size(), 57u)
        << test::ReadFile(dir / "stderr.txt");
    ::kill(right.pid, SIGKILL);
    Reap(right.pid);
    std::vector<std::string> statuses;
    for (int i = 0; i < 200; ++i) {
        statuses = subscriber.Of("station/status");
        if (!statuses.empty() && statuses.back() == R"({"state":"offline"})") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), R"({"state":"offline"})");
}

// mqtts:// checks the broker's certificate: one signed by nobody the system trusts is refused;
// named in SSL_CERT_FILE (a station's own authority), it is taken, and only for its name.
TEST(Mqtt, TlsIsVerified) {
    test::TempDir dir;
    ASSERT_EQ(test::Exec({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                          "-days", "2", "-subj", "/CN=localhost", "-keyout", dir / "key.pem",
                          "-out", dir / "cert.pem"},
                         dir)
                  .status,
              0);
    const int tls = Broker::FreePort();
    Broker broker(dir, "allow_anonymous true\nlistener " + std::to_string(tls) +
                           " 127.0.0.1\ncertfile " + (dir / "cert.pem") + "\nkeyfile " +
                           (dir / "key.pem") + "\n");
    ASSERT_EQ(broker.problem, "");
    Subscriber subscriber(broker.Port());
    ASSERT_TRUE(subscriber.Subscribed());
    const Bytes log = SampleLog(dir, 1);
    struct Case {
        const char* what;
        const char* host;
        bool trusted;
        const char* says;
    };
    const Case cases[] = {
        {"untrusted", "localhost", false, "mqtt: cannot reach mqtts://localhost:"},
        {"trusted, another name", "127.0.0.1", true, "mqtt: cannot reach mqtts://127.0.0.1:"},
        {"trusted", "localhost", true, "mqtt: publishing to mqtts://localhost:"},
    };
    for (const Case& c : cases) {
        test::TempDir captures;
        KissServer server({{Split(log, 4096), true}});
        if (c.trusted) ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
        const LiveProcess p = StartLive(
            captures, server.Endpoint(), false,
            {"--mqtt", "mqtts://" + std::string(c.host) + ":" + std::to_string(tls) + "/station"},
            false);
        ::unsetenv("SSL_CERT_FILE");
        std::string out;
        std::thread reader = ReadAll(p.outRead, out);
        const bool whole = !WaitForWholeCapture(captures, log.size()).empty();
        EndLive(p, reader);
        EXPECT_TRUE(whole) << c.what;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
    }
    // Only the trusted broker by its name had the beacons.
    EXPECT_EQ(subscriber.Await("station/beacon", 57).size(), 57u);
    // Nothing listening: said, not left to a silent spin of the library's.
    {
        test::TempDir captures;
        KissServer server({{Split(log, 4096), true}});
        const std::string closed = std::to_string(Broker::FreePort());
        const LiveProcess p = StartLive(captures, server.Endpoint(), false,
                                        {"--mqtt", "mqtts://127.0.0.1:" + closed + "/station"},
                                        false);
        std::string out;
        std::thread reader = ReadAll(p.outRead, out);
        WaitForWholeCapture(captures, log.size());
        EndLive(p, reader);
        EXPECT_NE(out.find("mqtt: cannot reach mqtts://127.0.0.1:" + closed +
                           "/station (Connection refused)"),
                  std::string::npos)
            << out;
    }
}

// A broker of a test's own on the loopback that misbehaves as told: `serve` gets each
// connection once its CONNECT is read (or a second has passed), and the connection is closed
// after it. Stopped, and its thread joined, when it goes.
class RudeBroker {
  public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& done)>;
    explicit RudeBroker(Serve serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!done_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                pollfd in{fd, POLLIN, 0};
                char buffer[512];
                if (::poll(&in, 1, 1000) == 1) (void)!::read(fd, buffer, sizeof buffer);
                serve_(fd, done_);
                ::close(fd);
            }
        });
    }
    ~RudeBroker() {
        done_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_) + "/x"; }

  private:
    Serve serve_;
    int listener_ = -1, port_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A broker that takes every connection and drops it at once is dialled ever more slowly (1, 2,
// 4 s apart), and what happened is said, not "Success".
TEST(Mqtt, ABrokerThatDropsEveryConnectionIsDialledEverMoreSlowly) {
    test::TempDir dir;
    std::atomic<int> dialled{0};
    {
        // Its CONNECT read and taken, then the connection closed.
        const RudeBroker broker([&](int fd, const std::atomic<bool>&) {
            ++dialled;
            const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
            (void)!::write(fd, connack, sizeof connack);
        });
        const Bytes log = SampleLog(dir, 1);
        KissServer server({{Split(log, 4096), true}});
        const LiveProcess p =
            StartLive(dir, server.Endpoint(), false, {"--mqtt", broker.Url()}, false);
        std::string out;
        std::thread reader = ReadAll(p.outRead, out);
        std::this_thread::sleep_for(std::chrono::milliseconds(7500));
        EndLive(p, reader);
        EXPECT_EQ(out.find("(Success)"), std::string::npos) << out;
    }
    std::cout << dialled << " connections in 7.5 s\n";
    // At 0, 1, 3 and 7 s; dialled every second, it would be 8.
    EXPECT_GE(dialled, 3);
    EXPECT_LE(dialled, 5);
}


// A broker that sends a publisher a PUBLISH claiming 268 MB, and sends it, is dropped while the
// client holds little of it; the decoding goes on.
TEST(Mqtt, ABrokerThatFloodsTheClientIsDropped) {
    test::TempDir dir;
    std::atomic<std::uint64_t> flooded{0};
    std::string out;
    long peak = -1;
    bool whole = false;
    {
        const RudeBroker broker([&](int fd, const std::atomic<bool>& done) {
            // CONNACK, then a PUBLISH of 268,435,455 bytes (the most a length can say).
            const unsigned char head[] = {0x20, 0x02, 0x00, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0x7F};
            (void)!::send(fd, head, sizeof head, MSG_NOSIGNAL);
            const std::string chunk(1 << 20, 'x');
            for (int i = 0; i < 250 && !done; ++i) {
                const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) break;
                flooded += static_cast<std::uint64_t>(n);
            }
        });
        const Bytes log = SampleLog(dir, 1);
        KissServer server({{Split(log, 4096), true}});
        const LiveProcess p =
            StartLive(dir, server.Endpoint(), false, {"--mqtt", broker.Url()}, false);
        std::thread reader = ReadAll(p.outRead, out);
        whole = !WaitForWholeCapture(dir, log.size()).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::istringstream status(test::ReadFile("/proc/" + std::to_string(p.pid) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
        EndLive(p, reader);
    }
    std::cout << "the broker sent " << flooded / (1 << 20) << " MB; the client's peak " << peak
              << " kB\n";
    EXPECT_TRUE(whole);
    EXPECT_NE(out.find("KB where a publisher gets only acknowledgements; the connection is "
                       "dropped"),
              std::string::npos)
        << out;
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak, 96 * 1024);
#endif
}

TEST(Mqtt, UrlsAreChecked) {
    struct Case {
        const char* url;
        const char* shown;  // or the error's end
    };
    const Case cases[] = {
        {"mqtt://broker.local", "mqtt://broker.local:1883/novarik/DL0ABC"},
        {"mqtts://op@broker.local/team/dl0abc/", "mqtts://op@broker.local:8883/team/dl0abc"},
        {"mqtt://[::1]:1884/x", "mqtt://[::1]:1884/x"},
        {"mqtt://op:secret@broker.local", "op:...@broker.local: a password on the command line"},
        {"mqtt://op:secret/p#w@broker.local", "--mqtt mqtt://op:...@broker.local: "},
        {"mqtt://op:secret?pw@broker.local/x", "--mqtt mqtt://op:...@broker.local/x: "},
        {"http://broker.local", "the scheme is mqtt:// or mqtts://"},
        {"mqtt://broker.local/a/+/b", "holds '+', '#' or a control character"},
        {"mqtt://broker.local/a?b", "takes no '?' or '#'"},
        {"mqtt:///x", "no host"},
        {"mqtt://broker.local:0", "the port is 1 to 65535"},
        {"mqtt://127.0.0.1:99999", "the port is 1 to 65535"},  // not taken modulo 65536
        {"mqtt://broker.local:", "the port is 1 to 65535"},
        {"mqtt://us%1Ber@broker.local", "the user name holds a control character"},
        {"broker.local", "not a URL"},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto target = ParseMqttUrl(c.url, "DL0ABC", error);
        if (target)
            EXPECT_EQ(target->Shown(), c.shown) << c.url;
        else
            EXPECT_TRUE(error.starts_with(std::string("--mqtt ")) &&
                        error.find(c.shown) != std::string::npos &&
                        error.find("secret") == std::string::npos)
                << c.url << ": " << error;
    }
}

}  // namespace
}  // namespace novarik
