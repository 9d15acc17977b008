// Live decoding against KISS servers of the test's own on loopback, and a serial TNC through a
// pseudo-terminal: the capture holds every byte sent, and the live outputs equal those of
// decoding the capture afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "decoding/decode_run.hpp"
#include "live/capture.hpp"
#include "live/live_source.hpp"
#include "test_kiss_server.hpp"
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
        chunks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(i + size, bytes.size())));
    return chunks;
}

Bytes SampleLog(const test::TempDir& dir, int passes) {
    const std::string path = dir / "source.kss";
    EXPECT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--passes", std::to_string(passes), path}, dir).status, 0);
    const std::string text = test::ReadFile(path);
    fs::remove(path);
    return Bytes(text.begin(), text.end());
}

using NullHost = novarik::QuietHost;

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
                       [&] { capture.OnConnected(); }, {}},
                      timing);
    std::vector<std::string> captures;
    std::thread decoder([&] {
        ProgramState state;
        state.Format = OutputFormat{DateFormat{DateOrder::DayMonthYear, '.'}, '.'};
        NullHost host;
        while (!capture.Stopped())
            if (auto c = capture.Next(std::chrono::milliseconds(50))) {
                captures.push_back(c->path);
                RunOptions run;
                run.source = c->stream.get();
                DecodeLogFile(state, host, c->path, run);
            }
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
    ProgramState state;
    state.Format = OutputFormat{DateFormat{DateOrder::DayMonthYear, '.'}, '.'};
    NullHost host;
    DecodeLogFile(state, host, capture);
    int i = 0;
    for (const char* ext : {".txt", ".tlm", ".bin"})
        EXPECT_TRUE(live[static_cast<std::size_t>(i++)] == test::ReadFile(base + ext))
            << capture << ext << " differs from decoding the capture";
    EXPECT_GT(live[0].size() + live[1].size(), 400u) << "the run decoded something";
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
        {"closed mid-frame, back again", {{Split(first, 4096)}, {Split(second, 4096)}}, rejoined, {}},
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
        const auto captures =
            LiveSession(dir, *endpoint, [&] { return server.Finished(); }, sent, c.timing);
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
    const auto captures = LiveSession(dir, *ParseEndpoint(server.Endpoint(), 0, error),
                                      [&] { return server.Finished(); }, burst.size());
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
    const auto captures = LiveSession(dir, *ParseEndpoint(name, 115200, error),
                                      [&] { return written.load(); }, log.size());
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
    capture.Tick();          // quiet for too long: ended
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
