// SPDX-License-Identifier: GPL-3.0-or-later
// The dashboard's JSON API against a running `novarik-cli serve` on an archive of two stations:
// its answers are the command line's, bad parameters are refused and change nothing, and a
// token is asked of every request when one is set.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "archive/drawing_columns.hpp"
#include "export/pass_export.hpp"
#include "formatting/date_text.hpp"
#include "test_archives.hpp"
#include "test_support.hpp"
#include "web/dashboard.hpp"
#include "web/request_target.hpp"
#include "web/web_server.hpp"

namespace novarik {
namespace {

using test::Ended;

// The shipped limits of the battery's voltage (the channel and the beacon field), as the page's
// columns give them.
constexpr const char* kShippedBattery =
    R"({"yellow_low":11.8,"yellow_high":14.2,"red_low":11.2,"red_high":14.6})";

// A `novarik-cli serve` of the test's own; stopped with the test.
class Served {
  public:
    Served(const test::TempDir& dir, std::vector<std::string> args) {
        // With a token the one-time link is said on a line of its own, after the address.
        const bool token = std::find(args.begin(), args.end(), "--token-file") != args.end();
        args.insert(args.begin(), {NOVARIK_CLI, "serve", "--listen", "127.0.0.1:0"});
        out_ = dir / ("serve-" + std::to_string(counter_++) + ".txt");
        started_ = test::Spawn(args, dir, {}, out_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::smatch m;
        static const std::regex kServing("at http://127\\.0\\.0\\.1:([0-9]+)/");
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = test::ReadFile(out_);
            static const std::regex kLink("one-time link: http://[^/]+(/\\?key=[0-9a-f]+)\n");
            if (std::regex_search(text, m, kServing)) {
                port = std::stoi(m[1]);
                if (!token) return;
                if (std::regex_search(text, m, kLink)) {
                    link = m[1];
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "serve did not start: " << test::ReadFile(out_ + ".err");
    }
    ~Served() {
        if (started_.pid < 0) return;
        ::kill(started_.pid, SIGTERM);
        const Ended e = test::Reap(started_);
        EXPECT_EQ(e.status, 143) << e.err;
    }
    httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }
    pid_t Pid() const { return started_.pid; }
    // Stops it as an operator would, and says how long the server took to end.
    double Terminate() {
        const auto asked = std::chrono::steady_clock::now();
        ::kill(started_.pid, SIGTERM);
        int raw = 0;
        ::waitpid(started_.pid, &raw, 0);
        started_.pid = -1;
        EXPECT_EQ(WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw), 143);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    }

    int port = 0;
    std::string link;

  private:
    static inline int counter_ = 0;
    std::string out_;
    test::Started started_;
};

class WebTest : public ::testing::TestWithParam<std::string> {
  protected:
    test::TempDir dir;
    std::string archive;

    void SetUp() override {
        archive = test::FreshArchive(GetParam(), dir);
        // Two stations, each of its own passes, and one pass both heard.
        for (const auto& [station, seed] :
             std::vector<std::pair<std::string, std::string>>{{"DL0ABC", "1"}, {"OK1XYZ", "2"}}) {
            const std::string log = dir / (station + ".kss");
            ASSERT_EQ(
                test::Exec({NOVARIK_SAMPLE_PASS, "--passes", "3", "--seed", seed, log}, dir).status,
                0);
            ASSERT_EQ(Cli({"import", "--station", station, log}).status, 0);
        }
        ASSERT_EQ(Cli({"import", "--station", "OK1XYZ", dir / "DL0ABC.kss"}).status, 0);
    }
    Ended Cli(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--archive", archive});
        args.insert(args.begin(), NOVARIK_CLI);
        return test::Exec(args, dir);
    }
    // The command line's JSON Lines as the API's JSON array.
    std::string Array(std::vector<std::string> args) {
        args.insert(args.end(), {"--format", "jsonl"});
        std::string lines = Cli(args).out, out = "[";
        for (std::size_t at = 0; at < lines.size();) {
            const std::size_t end = lines.find('\n', at);
            out += (out.size() > 1 ? "," : "") + lines.substr(at, end - at);
            at = end + 1;
        }
        return out + "]";
    }
};

TEST_P(WebTest, EachEndpointAnswersAsTheCommandLine) {
    Served served(dir, {"--archive", archive});
    httplib::Client client = served.Client();

    const auto channels = client.Get("/api/channels");
    ASSERT_TRUE(channels);
    EXPECT_EQ(channels->status, 200);
    EXPECT_EQ(channels->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(channels->body, Array({"channels"}));

    const auto alarms = client.Get("/api/alarms?level=red");
    ASSERT_TRUE(alarms);
    EXPECT_EQ(alarms->body, Array({"alarms", "--level", "red"}));
    // A station as the command line takes it, in any case.
    const auto own = client.Get("/api/alarms?station=ok1xyz");
    ASSERT_TRUE(own);
    EXPECT_EQ(own->status, 200);
    EXPECT_EQ(own->body, Array({"alarms", "--station", "OK1XYZ"}));

    // Passes newest first: the command line's rows, in the order of their start.
    const auto passes = client.Get("/api/passes");
    ASSERT_TRUE(passes);
    std::vector<std::string> cli, api;
    const std::regex row("\\{[^}]*\\}");
    const std::string cliText = Array({"passes"});
    for (std::sregex_iterator i(cliText.begin(), cliText.end(), row), end; i != end; ++i)
        cli.push_back(i->str());
    for (std::sregex_iterator i(passes->body.begin(), passes->body.end(), row), end; i != end; ++i)
        api.push_back(i->str());
    // The stations' passes fall at the same times: three each.
    ASSERT_EQ(api.size(), 6u) << passes->body;
    EXPECT_EQ(std::multiset(api.begin(), api.end()), std::multiset(cli.begin(), cli.end()));
    for (std::size_t i = 1; i < api.size(); ++i)
        EXPECT_GE(api[i - 1].substr(api[i - 1].find("\"start\""), 30),
                  api[i].substr(api[i].find("\"start\""), 30))
            << "newest first";

    // The latest beacon: the newest time, heard by both, its lamps from its status words.
    const auto latest = client.Get("/api/latest");
    ASSERT_TRUE(latest);
    const std::string& b = latest->body;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(b, m, std::regex("\"time\":\"([^\"]+)\"")));
    const std::string series = Cli({"series", "status1", "--format", "csv"}).out;
    const std::string lastLine = series.substr(series.rfind('\n', series.size() - 2) + 1);
    EXPECT_EQ(lastLine.substr(0, 20), m[1].str());
    ASSERT_TRUE(std::regex_search(b, m, std::regex("\"name\":\"status1\",\"value\":([0-9]+)")));
    const unsigned status1 = static_cast<unsigned>(std::stoul(m[1]));
    std::size_t lamps = 0;
    const std::regex lamp("\"word\":([12]),\"bit\":([0-9]+),\"set\":(true|false)");
    for (std::sregex_iterator i(b.begin(), b.end(), lamp), end; i != end; ++i, ++lamps) {
        if ((*i)[1] == "1") {
            EXPECT_EQ(((status1 >> std::stoi((*i)[2])) & 1u) != 0, (*i)[3] == "true");
        }
    }
    EXPECT_EQ(lamps, 18u);

    // A series thinned to the points asked, each a row the command line gives (raw too), a
    // channel's and a beacon field's.
    for (const std::string series : {"PCU_BAT_V", "battery_voltage"}) {
        for (const std::string format : {"json", "csv"}) {
            const auto rows =
                client.Get("/api/series?name=" + series + "&points=40&format=" + format);
            ASSERT_TRUE(rows);
            const std::string all =
                Cli({"series", series, "--format", format == "json" ? "jsonl" : "csv"}).out;
            std::istringstream body(
                format == "json"
                    ? std::regex_replace(rows->body, std::regex("\\},\\{"), "}\n{").substr(1)
                    : rows->body);
            std::size_t kept = 0;
            for (std::string row; std::getline(body, row);) {
                if (row.ends_with("]")) row.pop_back();
                if (row.find("\"value\":null") != std::string::npos) continue;  // a gap
                ++kept;
                EXPECT_NE(all.find(row + "\n"), std::string::npos)
                    << series << " " << format << ": " << row;
            }
            EXPECT_GE(kept, 10u) << series << " " << format;
        }
    }
    const auto thin = client.Get("/api/series?name=PCU_BAT_V&points=40");
    ASSERT_TRUE(thin);
    EXPECT_EQ(thin->status, 200);
    std::size_t values = 0, gaps = 0;
    const std::regex point("\"time\":\"([^\"]+)\"[^}]*\"value\":([-0-9.e]+|null)");
    for (std::sregex_iterator i(thin->body.begin(), thin->body.end(), point), end; i != end; ++i)
        ++((*i)[2] == "null" ? gaps : values);
    EXPECT_LE(values, 40u + 4u);
    EXPECT_GE(gaps, 2u) << "a gap between passes";
    // The page's columns are the same points.
    const auto columns = client.Get("/api/series?name=PCU_BAT_V&points=40&format=columns");
    ASSERT_TRUE(columns);
    std::string times, values_;
    for (std::sregex_iterator i(thin->body.begin(), thin->body.end(), point), end; i != end; ++i) {
        std::uint32_t t = 0;
        ASSERT_TRUE(ParseTime((*i)[1].str(), t)) << (*i)[1];
        times += (times.empty() ? "" : ",") + std::to_string(t);
        values_ += (values_.empty() ? "" : ",") + (*i)[2].str();
    }
    // With the limits of the rule that judges it, as written.
    EXPECT_EQ(columns->body, R"({"name":"PCU_BAT_V","unit":"V","limits":)" +
                                 std::string(kShippedBattery) + R"(,"times":[)" + times +
                                 R"(],"values":[)" + values_ + "]}");
    const auto unjudged = client.Get("/api/series?name=ATT_CURR_STATE&points=40&format=columns");
    ASSERT_TRUE(unjudged);
    EXPECT_NE(unjudged->body.find(R"("limits":null,)"), std::string::npos) << unjudged->body;
    const auto span = client.Get(
        "/api/"
        "series?name=PCU_BAT_V&from=2026-03-14T10:00:00Z&to=2026-03-14T10:05:00Z&points=20000");
    ASSERT_TRUE(span);
    EXPECT_EQ(span->body.find("2026-03-14T10:06"), std::string::npos);
    EXPECT_NE(span->body.find("2026-03-14T10:04"), std::string::npos);

    // The page and its parts, from the program itself.
    for (const char* path : {"/", "/app.js", "/style.css"}) {
        const auto page = client.Get(path);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
                  std::string::npos);
    }
    EXPECT_EQ(client.Get("/etc/passwd")->status, 404);
    EXPECT_EQ(client.Get("/../CMakeLists.txt")->status, 404);
    httplib::Headers gzip{{"Accept-Encoding", "gzip"}};
    EXPECT_EQ(client.Get("/api/channels", gzip)->get_header_value("Content-Encoding"), "gzip");
}

// What a raw request on the loopback got back: the status line.
std::string RawStatus(int port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

TEST_P(WebTest, BadParametersAreRefusedAndChangeNothing) {
    const std::string before = Cli({"passes", "--format", "csv"}).out + Cli({"channels"}).out;
    Served served(dir, {"--archive", archive});
    httplib::Client client = served.Client();
    const std::pair<const char*, const char*> cases[] = {
        {"/api/series?name=NO_SUCH_CHANNEL", "no such channel, beacon field or status bit"},
        {"/api/series?name=PCU_BAT_V'%3B%20DROP%20TABLE%20samples%3B--", "no such channel"},
        {"/api/series?name=1%20OR%201%3D1", "no such channel"},
        {"/api/series", "name is missing"},
        {"/api/series?name=PCU_BAT_V&from=2026-03-15&to=2026-03-14", "from is after to"},
        {"/api/series?name=PCU_BAT_V&points=100000000", "is not a number from 4 to 20000"},
        {"/api/series?name=PCU_BAT_V&points=-1", "is not a number from 4 to 20000"},
        {"/api/series?name=PCU_BAT_V&from=yesterday", "from 'yesterday' is not a time"},
        {"/api/series?name=PCU_BAT_V&format=xml", "is not json, csv or columns"},
        {"/api/alarms?level=purple", "neither red nor yellow"},
        {"/api/passes?station=x", "unknown parameter 'station'"},
        {"/api/series?name=PCU_BAT_V&station=NOBODY", "no station 'NOBODY' in the archive"},
        {"/api/alarms?station=nobody", "no station 'NOBODY' in the archive"},
        {"/api/alarms?station=DL0%20ABC", "station has a blank"},
        {"/api/series?name=a=PCU_BAT_V", "every parameter is NAME=VALUE"},
        {"/api/series?name=PCU_BAT_V&&points=10", "every parameter is NAME=VALUE"},
        {"/api/series?name=PCU_BAT_V&name=TMP_BAT", "parameter 'name' is given more than once"},
        {"/api/series?name=%ff%fe",
         "no such channel, beacon field or status bit: '\\\\xff\\\\xfe'"},
    };
    for (const auto& [path, says] : cases) {
        const auto r = client.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 400) << path;
        EXPECT_NE(r->body.find(says), std::string::npos) << path << ": " << r->body;
    }
    // An empty query is no parameter at all: the page asks so for the whole span.
    for (const char* path : {"/api/alarms", "/api/passes"}) {
        const auto plain = client.Get(path), asked = client.Get(std::string(path) + "?");
        ASSERT_TRUE(plain && asked) << path;
        EXPECT_EQ(asked->status, 200) << path << ": " << asked->body;
        EXPECT_EQ(asked->body, plain->body) << path;
    }
    EXPECT_EQ(client.Post("/api/passes", "", "text/plain")->status, 405);
    EXPECT_EQ(RawStatus(served.port,
                        "GET /api/passes HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    // Without a token, only a name of the loopback may be asked for (no DNS rebinding).
    for (const auto& [host, status] : std::vector<std::pair<std::string, int>>{
             {"attacker.example:" + std::to_string(served.port), 403},
             {"127.0.0.1.attacker.example", 403},
             {"localhost:" + std::to_string(served.port), 200},
             {"LOCALHOST", 200},
             {"127.0.0.1", 200},
             {"[::1]:" + std::to_string(served.port), 200}}) {
        const auto r = client.Get("/api/passes", {{"Host", host}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, status) << host;
    }
    EXPECT_EQ(Cli({"passes", "--format", "csv"}).out + Cli({"channels"}).out, before);
}

TEST_P(WebTest, ATokenIsAskedOfEveryRequest) {
    const std::string token = dir / "token";
    test::WriteFile(token, "0123456789abcdef0123\n");
    ::chmod(token.c_str(), 0644);
    const Ended open =
        test::Exec({NOVARIK_CLI, "serve", "--archive", archive, "--token-file", token}, dir);
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("others may read it"), std::string::npos) << open.err;
    const Ended wide =
        test::Exec({NOVARIK_CLI, "serve", "--archive", archive, "--listen", "0.0.0.0:0"}, dir);
    EXPECT_EQ(wide.status, 1);
    EXPECT_NE(wide.err.find("beyond the loopback only with --token-file"), std::string::npos)
        << wide.err;
    // A limits file that cannot be used is named once, with its line.
    test::WriteFile(dir / "bad-limits.txt", std::string("PCU_BAT_V 1 2\n"));
    const Ended limits = test::Exec(
        {NOVARIK_CLI, "serve", "--archive", archive, "--limits", dir / "bad-limits.txt"}, dir);
    EXPECT_EQ(limits.status, 1);
    EXPECT_EQ(limits.err, "novarik-cli: " + (dir / "bad-limits.txt") +
                              ":1: expected four limits (yellow_low yellow_high red_low "
                              "red_high), '-' for none\n");

    ::chmod(token.c_str(), 0600);
    Served served(dir, {"--archive", archive, "--token-file", token});
    httplib::Client client = served.Client();
    for (const char* path : {"/", "/app.js", "/api/latest", "/api/series?name=PCU_BAT_V"})
        EXPECT_EQ(client.Get(path)->status, 401) << path;
    EXPECT_EQ(
        client.Get("/api/latest", {{"Authorization", "Bearer wrong-token-0123456789"}})->status,
        401);
    EXPECT_EQ(client.Get("/api/latest", {{"Authorization", "Bearer 0123456789abcdef0123"}})->status,
              200);
    EXPECT_EQ(client.Get("/api/latest", {{"Authorization", "bEARER 0123456789abcdef0123"}})->status,
              200);
    // A browser without the token is told how to get in.
    const auto page = client.Get("/");
    EXPECT_EQ(page->status, 401);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("one-time link"), std::string::npos) << page->body;
    // The one-time link lets a browser in once, by a cookie; a look at it first (a link
    // preview's HEAD) leaves it as it was.
    ASSERT_FALSE(served.link.empty());
    EXPECT_EQ(client.Head(served.link)->status, 200);
    const auto in = client.Get(served.link);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 302);
    const std::string cookie = in->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "a plain http link";
    EXPECT_EQ(in->get_header_value("Location"), "./");
    // The browser's session is its own value: what a cookie store holds is not the token.
    const std::string session = cookie.substr(0, cookie.find(';'));
    EXPECT_EQ(session.find("0123456789abcdef0123"), std::string::npos) << session;
    EXPECT_EQ(session.find("30313233343536373839"), std::string::npos) << session;
    EXPECT_EQ(client.Get("/api/passes", {{"Authorization", "Bearer " + session.substr(
                                                               session.find('=') + 1)}})
                  ->status,
              401);
    EXPECT_EQ(client.Get("/api/passes", {{"Cookie", "novarik_session=30313233343536373839616263"
                                                    "6465663031323"}})
                  ->status,
              401);
    EXPECT_EQ(client.Get("/api/passes", {{"Cookie", cookie.substr(0, cookie.find(';'))}})->status,
              200);
    EXPECT_EQ(client.Get(served.link)->status, 401) << "the link works once";

    // A token with a ';', blanks and quotes makes a whole cookie all the same.
    test::WriteFile(token, "0123456789; \"abc\" =def\n");
    ::chmod(token.c_str(), 0600);
    Served odd(dir, {"--archive", archive, "--token-file", token});
    httplib::Client oddClient = odd.Client();
    const auto oddIn = oddClient.Get(odd.link);
    ASSERT_TRUE(oddIn);
    const std::string oddCookie = oddIn->get_header_value("Set-Cookie");
    EXPECT_EQ(oddCookie.find_first_of(" \"", oddCookie.find('=')), oddCookie.find(';') + 1)
        << oddCookie;
    EXPECT_EQ(oddClient.Get("/api/passes", {{"Cookie", oddCookie.substr(0, oddCookie.find(';'))}})
                  ->status,
              200);
}

// Without a span, the alarms of the latest ten passes: the same rows as the command line's
// from the start of the tenth newest pass, a question that does not grow with the archive.
TEST_P(WebTest, AlarmsWithoutASpanAreThoseOfTheLatestPasses) {
    const std::string log = dir / "late.kss";
    ASSERT_EQ(
        test::Exec(
            {NOVARIK_SAMPLE_PASS, "--passes", "12", "--seed", "4", "--first-pass", "20", log}, dir)
            .status,
        0);
    ASSERT_EQ(Cli({"import", "--station", "OK2LATE", log}).status, 0);
    const std::string limits = dir / "crossed.txt";
    test::WriteFile(limits, std::string("battery_voltage 12.35 - 12.30 -\nTMP_BAT - 20 - -\n"));
    std::vector<std::string> starts;
    std::istringstream passes(Cli({"passes", "--format", "csv"}).out);
    std::string line;
    std::getline(passes, line);
    while (std::getline(passes, line)) {
        const std::size_t a = line.find(',');
        starts.push_back(line.substr(a + 1, line.find(',', a + 1) - a - 1));
    }
    ASSERT_GT(starts.size(), 10u);
    std::sort(starts.rbegin(), starts.rend());
    Served served(dir, {"--archive", archive, "--limits", limits});
    const auto latest = served.Client().Get("/api/alarms");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->body, Array({"alarms", "--limits", limits, "--from", starts[9]}));
    EXPECT_NE(latest->body, Array({"alarms", "--limits", limits}));
    EXPECT_GT(latest->body.size(), 100u);
}

// A socket on the loopback that asked for the event stream, or -1.
// An SQLite archive of the sample pass, heard by DL0ABC.
std::string OnePassArchive(const test::TempDir& dir) {
    const std::string archive = test::FreshArchive("sqlite", dir);
    const std::string log = dir / "pass.kss";
    EXPECT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, log}, dir).status, 0);
    EXPECT_EQ(
        test::Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", "DL0ABC", log}, dir)
            .status,
        0);
    return archive;
}

ServeOptions Loopback(int port) {
    ServeOptions options;
    options.port = port;
    return options;
}

// A raw event stream from `from` (any address of the loopback), its answer's status line read.
int OpenStream(int port, const char* from, std::string& status) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &at.sin_addr);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char ask[] = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    status.clear();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
        ::write(fd, ask, sizeof ask - 1) == static_cast<ssize_t>(sizeof ask - 1)) {
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\r') status += c;
    }
    return fd;
}

// A request's target as the dashboard reads it: the path and the decoded parameters, or why not.
TEST(WebRequestTarget, PathsAndParametersAreReadOrRefused) {
    struct Case {
        std::string target;
        std::string path;  // empty: refused
        WebParams params;
    };
    const Case cases[] = {
        {"/api/series?name=PCU_BAT_V&from=2026-03-14T10%3A00%3A00Z",
         "/api/series",
         {{"name", "PCU_BAT_V"}, {"from", "2026-03-14T10:00:00Z"}}},
        {"/api/alarms?", "/api/alarms", {}},
        {"/", "/", {}},
        {"/a%20b/c", "/a b/c", {}},
        {"//api/latest", "//api/latest", {}},  // a path, not a host
        {"/x?station=DL0+ABC&station=OK1", "/x", {{"station", "DL0 ABC"}, {"station", "OK1"}}},
        {std::string("/x?name=A%00B"), "/x", {{"name", std::string("A\0B", 3)}}},
        {"/x?a=b=c", "", {}},
        {"/x?a", "", {}},
        {"/x?=b", "", {}},
        {"/x?a=1&&b=2", "", {}},
        {"/x#top", "", {}},
        {"/x?a=%zz", "", {}},
        {"http://other.example/api/latest", "", {}},
        {"api/latest", "", {}},
        {"", "", {}},
    };
    for (const Case& c : cases) {
        std::string path, error;
        WebParams params;
        const bool read = ParseTarget(c.target, path, params, error);
        EXPECT_EQ(read, !c.path.empty()) << c.target << ": " << error;
        if (!read) {
            EXPECT_FALSE(error.empty()) << c.target;
            continue;
        }
        EXPECT_EQ(path, c.path) << c.target;
        EXPECT_EQ(params, c.params) << c.target;
    }
}

// Pages that follow the archive live hold a stream each: up to a bound per client address and
// in all, beyond it a 503, the rest of the API answering meanwhile; a closed page gives its
// stream back at once.
TEST(WebServerLimits, StreamsAreBoundedPerAddressAndInAll) {
    test::TempDir dir;
    const std::string archive = OnePassArchive(dir);
    Dashboard dashboard([&archive] { return OpenArchive(archive, ArchiveAccess::Read); }, Limits{});
    ServeLimits limits;
    limits.streams = 5;
    limits.streamsPerAddress = 3;
    WebServer server(dashboard, Loopback(0), limits);
    std::string error;
    ASSERT_TRUE(server.Bind(error)) << error;
    std::thread serving([&server] { server.Run(); });
    const struct {
        const char* from;
        const char* status;
    } kCases[] = {{"127.0.0.1", "HTTP/1.1 200 OK"},
                  {"127.0.0.1", "HTTP/1.1 200 OK"},
                  {"127.0.0.1", "HTTP/1.1 200 OK"},
                  {"127.0.0.1", "HTTP/1.1 503 Service Unavailable"},  // the address's bound
                  {"127.0.0.2", "HTTP/1.1 200 OK"},
                  {"127.0.0.2", "HTTP/1.1 200 OK"},
                  {"127.0.0.3", "HTTP/1.1 503 Service Unavailable"}};  // the bound in all
    std::vector<int> open;
    for (const auto& c : kCases) {
        std::string status;
        open.push_back(OpenStream(server.Port(), c.from, status));
        EXPECT_EQ(status, c.status) << c.from << " stream " << open.size();
    }
    httplib::Client client("127.0.0.1", server.Port());
    const auto latest = client.Get("/api/latest");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->status, 200) << latest->body;
    ::close(open[0]);
    std::string status;
    for (int i = 0; i < 50 && status != "HTTP/1.1 200 OK"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(OpenStream(server.Port(), "127.0.0.1", status));
    }
    EXPECT_EQ(status, "HTTP/1.1 200 OK") << "a closed page's stream was not given back";
    for (const int fd : open) ::close(fd);
    server.Stop();
    serving.join();
}

// A resident size in kB, from /proc: all of it, or only the process's own memory (not the
// archive's file mapped).
long ResidentKb(pid_t pid, const std::string& which = "VmRSS:") {
    std::istringstream status(test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(which, 0) == 0) return std::stol(line.substr(which.size()));
    return -1;
}

int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The statuses of the answers to what was sent on one connection, until the server closes it.
std::vector<std::string> Statuses(int port, const std::string& sent) {
    const int fd = Connect(port);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::string> statuses;
    static const std::regex kStatus("HTTP/1\\.1 ([0-9]{3}) ");
    for (std::sregex_iterator i(got.begin(), got.end(), kStatus), end; i != end; ++i)
        statuses.push_back((*i)[1]);
    return statuses;
}

// Requests one after another on a connection are answered in turn; a request that cannot be
// trusted is refused and its connection closed.
TEST(WebServerHostile, RequestsAreAnsweredInTurnOrRefused) {
    test::TempDir dir;
    const std::string archive = OnePassArchive(dir);
    Dashboard dashboard([&archive] { return OpenArchive(archive, ArchiveAccess::Read); }, Limits{});
    WebServer server(dashboard, Loopback(0));
    std::string error;
    ASSERT_TRUE(server.Bind(error)) << error;
    std::thread serving([&server] { server.Run(); });
    const std::string host = "Host: 127.0.0.1\r\n";
    std::string manyLines = "GET /api/latest HTTP/1.1\r\n" + host;
    for (int i = 0; i < 201; ++i) manyLines += "X-Line: " + std::to_string(i) + "\r\n";
    const struct {
        const char* what;
        std::string sent;
        std::vector<std::string> statuses;
    } kCases[] = {
        {"pipelined",
         "GET /api/channels HTTP/1.1\r\n" + host + "\r\nGET /nothing HTTP/1.1\r\n" + host +
             "\r\nHEAD /api/latest HTTP/1.1\r\n" + host + "\r\nGET /favicon.ico HTTP/1.1\r\n" +
             host + "Connection: close\r\n\r\n",
         {"200", "404", "200", "204"}},
        {"two lengths",
         "GET /api/latest HTTP/1.1\r\n" + host +
             "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n" +
             host + "\r\n",
         {"400"}},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\r\n\r\n"), {"400"}},
        {"too many header lines", manyLines + "\r\n", {"431"}},
        {"a header over 64 KB",
         "GET /api/latest HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
         {"431"}},
        {"a method not served",
         "DELETE /api/latest HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         {"405"}},
        {"a target that is no path",
         "GET a%zz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
         {"400"}},
    };
    for (const auto& c : kCases) EXPECT_EQ(Statuses(server.Port(), c.sent), c.statuses) << c.what;
    server.Stop();
    serving.join();
}

// Where viewers reach the server through a name or a proxy, the links name it and its host is
// answered; SIGUSR1 prints a new link for the next viewer, the old one still good once.
TEST(WebServerLinks, APublicUrlAndANewLinkOnDemand) {
    test::TempDir dir;
    const std::string archive = OnePassArchive(dir);
    const std::string token = dir / "token";
    test::WriteFile(token, "0123456789abcdef0123\n");
    ::chmod(token.c_str(), 0600);
    const std::string out = dir / "serve.txt";
    test::Started started =
        test::Spawn({NOVARIK_CLI, "serve", "--archive", archive, "--listen", "127.0.0.1:0",
                     "--token-file", token, "--public-url", "https://Station.Example/dash/"},
                    dir, {}, out);
    const std::regex kLink("one-time link: https://Station\\.Example/dash/\\?key=([0-9a-f]+)\n");
    auto links = [&] {
        const std::string text = test::ReadFile(out);
        std::vector<std::string> keys;
        for (std::sregex_iterator i(text.begin(), text.end(), kLink), end; i != end; ++i)
            keys.push_back((*i)[1]);
        return keys;
    };
    for (int i = 0; i < 200 && links().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(links().size(), 1u) << test::ReadFile(out);
    ::kill(started.pid, SIGUSR1);
    for (int i = 0; i < 200 && links().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> keys = links();
    ASSERT_EQ(keys.size(), 2u) << test::ReadFile(out);
    EXPECT_NE(keys[0], keys[1]);
    std::smatch m;
    const std::string text = test::ReadFile(out);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("at http://127\\.0\\.0\\.1:([0-9]+)/")));
    httplib::Client client("127.0.0.1", std::stoi(m[1]));
    // Behind the proxy's path: back to the page under it, a cookie only sent over https.
    for (const std::string& key : keys) {
        const auto in = client.Get("/?key=" + key, {{"Host", "station.example"}});
        ASSERT_TRUE(in);
        EXPECT_EQ(in->status, 302) << key;
        EXPECT_EQ(in->get_header_value("Location"), "./");
        EXPECT_NE(in->get_header_value("Set-Cookie").find("; Secure"), std::string::npos);
    }
    const auto foreign = client.Get("/?key=" + keys[0], {{"Host", "other.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    ::kill(started.pid, SIGTERM);
    EXPECT_EQ(test::Reap(started).status, 143);
}

// Clients that never finish their header, that say nothing, or that send a header without end
// hold a socket each and nothing else: others are answered meanwhile, the endless header is
// refused after its first 64 KB and its memory given back, and a stop ends the server at once
// with all of them connected.
TEST(WebServerHostile, SlowSilentAndEndlessClientsLeaveOthersAnswered) {
    test::TempDir dir;
    const std::string archive = OnePassArchive(dir);
    Served served(dir, {"--archive", archive});
    httplib::Client client = served.Client();
    ASSERT_TRUE(client.Get("/api/latest"));
    const long before = ResidentKb(served.Pid());

    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) silent.push_back(Connect(served.port));
    std::atomic<bool> done{false};
    std::vector<std::thread> drippers;
    for (int i = 0; i < 8; ++i)
        drippers.emplace_back([&] {
            const int fd = Connect(served.port);
            std::string line = "GET /api/latest HTTP/1.1\r\n";
            // A line every 2 s until the server gives up on the header (or the test ends).
            for (int n = 0; n < 6 && !done; ++n) {
                if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
                line = "X-Drip: " + std::to_string(n) + "\r\n";
                for (int w = 0; w < 20 && !done; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::close(fd);
        });
    std::atomic<std::size_t> sent{0};
    std::thread endless([&] {
        const int fd = Connect(served.port);
        std::string lines = "GET /api/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        while (lines.size() < 60000) lines += "a: b\r\n";
        // Up to 3 million header lines, 18 MB.
        while (sent < 18'000'000) {
            const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    // The endless header is under way.
    EXPECT_TRUE(test::WaitUntil([&] { return sent.load() > 0; }));
    std::chrono::duration<double, std::milli> slowest{0};
    for (int i = 0; i < 20; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto latest = client.Get("/api/latest");
        slowest = std::max(slowest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - start));
        ASSERT_TRUE(latest);
        EXPECT_EQ(latest->status, 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto foreign = client.Get("/api/latest", {{"Host", "attacker.example"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    endless.join();
    // Cut off before the end: the server stops reading after 64 KB (what was sent beyond lay
    // in the kernel's buffers of the two ends).
    EXPECT_LT(sent, 18'000'000u);
    const long after = ResidentKb(served.Pid());
    std::cout << "slowest answer " << slowest.count() << " ms with 100 silent, 8 dripping and one "
              << "endless client; endless client sent " << sent << " bytes; resident " << before
              << " kB before, " << after << " kB after\n";
    EXPECT_LT(slowest, std::chrono::milliseconds(1000));
    EXPECT_LT(after - before, 20 * 1024);
    const double stopped = served.Terminate();
    std::cout << "stopped in " << stopped << " s with all of them connected\n";
    EXPECT_LT(stopped, 3.0);
    done = true;
    for (auto& t : drippers) t.join();
    for (const int fd : silent) ::close(fd);
}

// One client asking a hundred costly questions at once (every alarm of a year of passes) gets
// its share of the workers and a 503 beyond it; another client's newest beacon is answered
// meanwhile, not behind them, and no answer holds more than a bounded part of the archive.
TEST(WebServerHostile, OneClientsCostlyQuestionsLeaveOthersAnswered) {
    test::TempDir dir;
    const std::string log = dir / "year.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--passes", "300", "--random-status", log}, dir)
                  .status,
              0);
    const std::string archive = dir / "year.sqlite";
    ASSERT_EQ(test::Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", "DL0ABC", log},
                         dir)
                  .status,
              0);
    Served served(dir, {"--archive", archive});
    httplib::Client client = served.Client();
    ASSERT_TRUE(client.Get("/api/latest"));

    using Clock = std::chrono::steady_clock;
    std::atomic<long> peakKb{0};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            peakKb = std::max(peakKb.load(), ResidentKb(served.Pid(), "RssAnon:"));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    struct Asked {
        std::string status, capped;
        Clock::time_point answered;
    };
    std::vector<Asked> costly(100);
    std::atomic<int> sent{0};
    std::vector<std::thread> askers;
    for (Asked& a : costly)
        askers.emplace_back([&served, &sent, &a] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<std::uint16_t>(served.port));
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval wait{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const std::string ask =
                "GET /api/alarms?from=2026-01-01&to=2027-12-31 HTTP/1.1\r\nHost: "
                "127.0.0.1\r\nConnection: close\r\n\r\n";
            std::string got;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(ask.size())) {
                ++sent;
                char buffer[65536];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                    got.append(buffer, static_cast<std::size_t>(n));
            }
            a.answered = Clock::now();
            ::close(fd);
            a.status = got.substr(0, got.find('\r'));
            std::smatch m;
            static const std::regex kCapped("X-Novarik-Capped: ([^\r]*)\r");
            if (std::regex_search(got, m, kCapped)) a.capped = m[1];
        });
    ASSERT_TRUE(test::WaitUntil([&] { return sent.load() == 100; }));
    // From another address of the loopback.
    std::string latestStatus;
    const auto asked = Clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(served.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string ask = "GET /api/latest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    for (char c; ::read(fd, &c, 1) == 1 && c != '\r';) latestStatus += c;
    const auto latestAnswered = Clock::now();
    ::close(fd);
    for (auto& t : askers) t.join();
    done = true;
    watch.join();

    EXPECT_EQ(latestStatus, "HTTP/1.1 200 OK");
    int answered = 0, busy = 0, after = 0;
    for (const Asked& a : costly) {
        if (a.status == "HTTP/1.1 200 OK") {
            ++answered;
            after += a.answered > latestAnswered;
            EXPECT_EQ(a.capped, "the first 5000 alarms of the span; a shorter span gives the rest");
        } else {
            EXPECT_EQ(a.status, "HTTP/1.1 503 Service Unavailable");
            ++busy;
        }
    }
    std::cout << answered << " costly answers, " << busy << " refused as busy; the newest beacon "
              << std::chrono::duration<double, std::milli>(latestAnswered - asked).count()
              << " ms, before " << after << " of them; server's own memory at most " << peakKb
              << " kB\n";
    // One address's share of the slots (32 of 64; a few more when some ended before the
    // last were asked).
    EXPECT_GE(answered, 32);
    EXPECT_LE(answered, 48) << "one address took more than its share of the answers";
    EXPECT_GT(after, 0) << "the newest beacon waited behind every costly answer";
    EXPECT_LT(latestAnswered - asked, std::chrono::milliseconds(1000));
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps what is freed for a while, some 256 MB: no bound to see there.)
    EXPECT_LT(peakKb, 96 * 1024);
#endif
}

#ifdef NOVARIK_WITH_POSTGRESQL
// A stop never waits for PostgreSQL: the query running for the dashboard or for a command is
// cancelled on the server (here one held by a lock the test keeps) and the program ends at
// once. An import leaves statistics behind, which a table of one row never got from autovacuum.
TEST(PostgresStop, RunningQueriesAreCancelledAndImportsLeaveStatistics) {
    const auto backends = test::ArchiveBackends();
    if (std::find(backends.begin(), backends.end(), "postgres") == backends.end())
        GTEST_SKIP() << "no PostgreSQL server for the tests (scripts/test starts one)";
    test::TempDir dir;
    const std::string archive = test::FreshArchive("postgres", dir);
    const std::string log = dir / "pass.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--passes", "2", log}, dir).status, 0);
    ASSERT_EQ(test::Exec({NOVARIK_CLI, "import", "--archive", archive, "--station", "DL0ABC", log},
                         dir)
                  .status,
              0);
    EXPECT_EQ(test::PostgresText(archive,
                                 "SELECT relname, reltuples FROM pg_class WHERE relname IN "
                                 "('stations', 'passes', 'logs') ORDER BY 1"),
              "logs|1\npasses|2\nstations|1\n");

    const std::string waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
        "wait_event_type = 'Lock'";
    struct Case {
        const char* what;
        int signal, status;
    };
    for (const Case& c : {Case{"passes", SIGINT, 130}, Case{"serve", SIGTERM, 143}}) {
        // The passes are locked away, as a long query would keep them.
        PGconn* holder = PQconnectdb(archive.c_str());
        ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
        PQclear(PQexec(holder, "BEGIN; LOCK TABLE passes IN ACCESS EXCLUSIVE MODE"));
        test::Started running;
        std::thread asking;
        if (std::string(c.what) == "passes") {
            running = test::Spawn({NOVARIK_CLI, "passes", "--archive", archive}, dir);
        } else {
            running = test::Spawn({NOVARIK_CLI, "serve", "--archive", archive, "--listen",
                                   "127.0.0.1:0"},
                                  dir, {}, dir / "serve.txt");
            ASSERT_TRUE(test::WaitUntil([&] {
                return test::ReadFile(dir / "serve.txt").find(" at http://") != std::string::npos;
            }));
            std::smatch m;
            const std::string said = test::ReadFile(dir / "serve.txt");
            ASSERT_TRUE(std::regex_search(said, m, std::regex("at http://127\\.0\\.0\\.1:([0-9]+)/")));
            const int port = std::stoi(m[1]);
            asking = std::thread([port] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(30);
                client.Get("/api/passes");
            });
        }
        EXPECT_TRUE(test::WaitUntil([&] { return test::PostgresText(archive, waiting) != "0\n"; }))
            << c.what << " never asked for the passes";
        const auto asked = std::chrono::steady_clock::now();
        ::kill(running.pid, c.signal);
        const Ended e = test::Reap(running);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        std::cout << c.what << " stopped in " << took << " s during a query\n";
        EXPECT_EQ(e.status, c.status) << c.what << ": " << e.err;
        EXPECT_LT(took, 3.0) << c.what;
        // Cancelled on the server too, not left to run.
        EXPECT_TRUE(test::WaitUntil([&] { return test::PostgresText(archive, waiting) == "0\n"; }))
            << c.what;
        PQclear(PQexec(holder, "COMMIT"));
        PQfinish(holder);
        if (asking.joinable()) asking.join();
    }
}
#endif

// A page open while frames are imported hears of them within two seconds.
TEST_P(WebTest, NewFramesAreAnnouncedAtOnce) {
    Served served(dir, {"--archive", archive});
    std::mutex mutex;
    std::string stream;
    std::atomic<bool> done{false};
    httplib::Client client = served.Client();
    client.set_read_timeout(std::chrono::seconds(30));
    std::atomic<bool> open{false};
    std::thread listener([&] {
        client.Get(
            "/api/events",
            [&](const httplib::Response&) {
                open = true;  // the server answers a stream once it will hear of imports
                return true;
            },
            [&](const char* data, std::size_t size) {
                std::lock_guard lock(mutex);
                stream.append(data, size);
                return !done;
            });
    });
    ASSERT_TRUE(test::WaitUntil([&] { return open.load(); }));
    const std::string log = dir / "later.kss";
    ASSERT_EQ(
        test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "9", "--first-pass", "40", log}, dir).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "DL0ABC", log}).status, 0);
    const auto imported = std::chrono::steady_clock::now();
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() - imported < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(mutex);
        heard = stream.find("event: frames\n") != std::string::npos;
    }
    EXPECT_TRUE(heard) << stream;
    // The latest beacon is now the later pass's.
    EXPECT_NE(served.Client().Get("/api/latest")->body.find("\"stations\":\"DL0ABC\""),
              std::string::npos);
    done = true;
    client.stop();
    listener.join();
}

// Over the whole span a series is drawn from each hour's four numbers, kept between requests:
// exactly what thinning every number on columns of whole hours gives, before and after more
// frames arrive (some in hours already kept).
TEST_P(WebTest, WholeSpanIsDrawnFromHoursKeptUpToDate) {
    Served served(dir, {"--archive", archive});
    httplib::Client client = served.Client();
    auto expected = [&](const std::string& name, const std::string& unit, int columns) {
        std::vector<std::pair<std::uint32_t, double>> numbers;
        std::istringstream rows(Cli({"series", name, "--format", "csv"}).out);
        std::string line;
        std::getline(rows, line);  // time,name,channel,raw,value,unit,text
        while (std::getline(rows, line)) {
            std::vector<std::string> cells;
            std::istringstream row(line);
            for (std::string c; std::getline(row, c, ',');) cells.push_back(c);
            std::uint32_t t = 0;
            EXPECT_TRUE(ParseTime(cells.at(0), t)) << line;
            numbers.emplace_back(t, std::stod(cells.at(4)));
        }
        const double first = numbers.front().first, last = numbers.back().first;
        EXPECT_GE((last - first) / columns, 3600) << "columns narrower than an hour";
        const ColumnGrid grid = WholeHours(first, last, columns);
        DrawingColumns drawn(grid.from, grid.to, grid.columns);
        for (std::size_t i = 0; i < numbers.size(); ++i)
            drawn.Add(PointOrder{numbers[i].first, static_cast<std::int64_t>(i), 0},
                      numbers[i].second);
        const ThinnedPoints p = drawn.Points();
        std::string times, values;
        for (std::size_t i = 0; i < p.times.size(); ++i) {
            times += (i ? "," : "") + std::to_string(static_cast<std::uint32_t>(p.times[i]));
            values += i ? "," : "";
            if (std::isnan(p.values[i]))
                values += "null";
            else
                AppendNumber(values, p.values[i]);
        }
        return "{\"name\":\"" + name + "\",\"unit\":\"" + unit +
               "\",\"limits\":" + kShippedBattery + ",\"times\":[" + times + "],\"values\":[" +
               values + "]}";
    };
    auto drawn = [&](const std::string& name) {
        const auto r = client.Get("/api/series?format=columns&points=12&name=" + name);
        return r ? r->body : std::string("no answer");
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(drawn("battery_voltage"), expected("battery_voltage", "V", 3)) << round;
        EXPECT_EQ(drawn("PCU_BAT_V"), expected("PCU_BAT_V", "V", 3)) << round;
        if (round == 0) {
            // A third station's passes, at the times of the others' and after.
            const std::string log = dir / "third.kss";
            ASSERT_EQ(
                test::Exec({NOVARIK_SAMPLE_PASS, "--passes", "4", "--seed", "9", log}, dir).status,
                0);
            ASSERT_EQ(Cli({"import", "--station", "OM3ZZZ", log}).status, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, WebTest, ::testing::ValuesIn(test::ArchiveBackends()));

// The server program takes only what novarik-cli serve hands it.

// A stop that comes as the server starts (a signal at once) ends it: whether Run has begun to
// listen or not, nothing is left running and nothing hangs.
TEST(WebServerStop, AStopAsTheServerStartsEndsIt) {
    test::TempDir dir;
    const std::string archive = test::FreshArchive("sqlite", dir);
    Dashboard dashboard([&archive] { return OpenArchive(archive, ArchiveAccess::Read); }, Limits{});
    auto ended = std::async(std::launch::async, [&dashboard] {
        for (int i = 0; i < 40; ++i) {
            WebServer server(dashboard, Loopback(0));
            std::string error;
            if (!server.Bind(error)) return error;
            std::thread serving([&server] { server.Run(); });
            if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(i));
            server.Stop();
            serving.join();
        }
        return std::string();
    });
    if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a server stopped as it started went on serving";
        std::_Exit(1);
    }
    EXPECT_EQ(ended.get(), "");
}

// A second server on a port the first listens on is refused, not handed half the requests.
TEST(WebServerStop, APortInUseIsRefused) {
    test::TempDir dir;
    const std::string archive = test::FreshArchive("sqlite", dir);
    Dashboard dashboard([&archive] { return OpenArchive(archive, ArchiveAccess::Read); }, Limits{});
    WebServer first(dashboard, Loopback(0));
    std::string error;
    ASSERT_TRUE(first.Bind(error)) << error;
    std::thread serving([&first] { first.Run(); });
    WebServer second(dashboard, Loopback(first.Port()));
    EXPECT_FALSE(second.Bind(error));
    EXPECT_NE(error.find(":" + std::to_string(first.Port()) +
                         ": cannot listen there (another program listens there)"),
              std::string::npos)
        << error;
    first.Stop();
    serving.join();
}

// On every address, links name the machine's addresses, which a viewer can open (found
// without listening beyond the loopback).
TEST(WebServerStop, LinksNameAddressesAViewerCanOpen) {
    for (const char* any : {"0.0.0.0", "::"}) {
        const std::vector<std::string> hosts = LinkHosts(any);
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), "127.0.0.1"), hosts.end()) << any;
        EXPECT_EQ(std::find(hosts.begin(), hosts.end(), any), hosts.end()) << any;
    }
    EXPECT_EQ(LinkHosts("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
}

TEST(ServerProgram, RefusesWhatServeNeverHandsIt) {
    test::TempDir dir;
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "--archive is missing"},
        {{"--archive"}, "--archive needs a value"},
        {{"--archive", "a.sqlite", "--port", "80"}, "unknown argument '--port'"},
        {{"--listen", "127.0.0.1:0"}, "--archive is missing"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{NOVARIK_SERVE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::Ended e = test::Exec(argv, dir);
        EXPECT_EQ(e.status, 2) << c.says;
        EXPECT_NE(e.err.find(c.says), std::string::npos) << e.err;
    }
}

}  // namespace
}  // namespace novarik
