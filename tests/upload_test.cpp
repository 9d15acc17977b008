// SPDX-License-Identifier: GPL-3.0-or-later
// Sharing frames: the SiDS fields, the station's settings, and uploads from the archive's
// outbox to a local server that answers as SatNOGS DB does, on every archive backend.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "archive/archive_import.hpp"
#include "files/heard_times.hpp"
#include "formatting/date_text.hpp"
#include "formatting/hex_text.hpp"
#include "run/decode_run.hpp"
#include "test_archives.hpp"
#include "test_kiss_server.hpp"
#include "test_sids_server.hpp"
#include "test_support.hpp"
#include "upload/sids.hpp"
#include "upload/station.hpp"
#include "upload/uploader.hpp"

namespace novarik {
namespace {

using test::Ended;

TEST(StationSettings, LocatorsDegreesAndServersAsShown) {
    struct Case {
        std::string_view locator;
        bool ok;
        double latitude, longitude;
    };
    for (const Case& c :
         {Case{"JN49", true, 49.5, 9.0}, Case{"JN49hr", true, 49.72917, 8.625},
          Case{"jn49HR", true, 49.72917, 8.625}, Case{"AA00aa00", true, -89.99792, -179.99583},
          Case{"RR99xx99", true, 89.99792, 179.99583}, Case{"JN4", false, 0, 0},
          Case{"SN49", false, 0, 0}, Case{"JN49zz", false, 0, 0}}) {
        double lat = 0, lon = 0;
        EXPECT_EQ(LocatorDegrees(c.locator, lat, lon), c.ok) << c.locator;
        if (!c.ok) continue;
        EXPECT_NEAR(lat, c.latitude, 1e-4) << c.locator;
        EXPECT_NEAR(lon, c.longitude, 1e-4) << c.locator;
    }
    EXPECT_EQ(SidsDegrees(8.95564, 'E', 'W'), "8.95564E");
    EXPECT_EQ(SidsDegrees(-49.731449, 'N', 'S'), "49.73145S");
    EXPECT_EQ(IsoTimeMillis(1773482404000), "2026-03-14T10:00:04.000Z");
    EXPECT_EQ(IsoTimeMillis(1773482404007), "2026-03-14T10:00:04.007Z");
    EXPECT_EQ(IsoTimeMillis(1773482404999), "2026-03-14T10:00:04.999Z");
    for (const auto& [url, shown] : std::vector<std::pair<std::string, std::string>>{
             {"https://u:secret@db.example.org/api/telemetry/?key=secret",
              "https://db.example.org/api/telemetry/"},
             {"https://alice:pa@ss@db.example.org/x", "https://db.example.org/x"},
             {"https://alice:pa#ss@db.example.org/x", "https://db.example.org/x"},
             {"http://db.example.org?token=a@b", "http://db.example.org"},
             {"http://db.example.org/x#frag", "http://db.example.org/x"}}) {
        EXPECT_EQ(ShownServer(url), shown) << url;
        std::string user, password;
        const std::string bare = WithoutUserInfo(url, user, password);
        EXPECT_EQ(bare.find("alice"), std::string::npos) << url;
        if (user == "alice") {
            EXPECT_EQ(password, url.substr(14, 5)) << url;
        }
    }

    test::TempDir dir;
    test::WriteFile(dir / "station.conf",
                    "# my station\nsource DL0ABC\nlocator JN49hr\nnorad-id 99999\n"
                    "server https://db.example.org/api/telemetry/\n");
    const StationSettings s = ReadStationSettings(dir / "station.conf");
    EXPECT_EQ(s.source, "DL0ABC");
    EXPECT_EQ(ParseStationSettings("source dl0abc\n", "x").source, "DL0ABC")
        << "one rule for call signs";
    EXPECT_EQ(ParseStationSettings("station dl0abc\n", "x").station, "DL0ABC");
    EXPECT_EQ(s.noradId, 99999);
    ASSERT_EQ(s.servers.size(), 1u);
    EXPECT_EQ(SendingProblem(s), "");
    // What the window writes reads back as it was, to the last digit of a position.
    StationSettings written = s;
    written.latitude = -33.123456789012;
    written.station = "OK1XYZ";
    written.servers.push_back("http://127.0.0.1:8080/x?key=a b");
    test::WriteFile(dir / "written.conf", StationSettingsText(written));
    // A server's token is kept only where no one else reads it.
    EXPECT_THROW(ReadStationSettings(dir / "written.conf"), SettingsError);
    ::chmod((dir / "written.conf").c_str(), 0600);
    const StationSettings back = ReadStationSettings(dir / "written.conf");
    EXPECT_EQ(back.source, written.source);
    EXPECT_EQ(back.station, written.station);
    EXPECT_EQ(back.latitude, written.latitude);
    EXPECT_EQ(back.longitude, written.longitude);
    EXPECT_EQ(back.noradId, written.noradId);
    EXPECT_EQ(back.servers, written.servers);
    for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
             {"latitude 91\n", ":1: latitude '91' is beyond 90 degrees"},
             {"latitude 49\nlocator JN49\n",
              ":2: locator and latitude/longitude: give the position one way"},
             {"locator JN49\nlongitude 8\n",
              ":2: longitude and locator: give the position one way"},
             {"\nnorad-id x\n", ":2: norad-id 'x' is not a catalogue number"},
             {"server ftp://x\n", ":1: server 'ftp://x' is not an http:// or https:// URL"},
             {"colour red\n", ":1: unknown setting 'colour'"}}) {
        test::WriteFile(dir / "bad.conf", text);
        try {
            ReadStationSettings(dir / "bad.conf");
            ADD_FAILURE() << text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(dir / "bad.conf" + reason), std::string::npos)
                << e.what();
        }
    }
}

class UploadTest : public ::testing::TestWithParam<std::string> {
  protected:
    test::TempDir dir;
    std::string archive, log;
    // The frames the archive shares: their hex after the KISS command byte and their time.
    std::multiset<std::pair<std::string, std::string>> expected;

    void SetUp() override {
        archive = test::FreshArchive(GetParam(), dir);
        log = dir / "pass.kss";
        ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, log}, dir).status, 0);
        ASSERT_EQ(Cli({"import", "--station", "DL0ABC", log}).status, 0);
        const Limits none;
        ArchiveSink sink(
            [this](std::vector<FrameRow>&& batch) {
                for (const FrameRow& f : batch) {
                    if (!f.time) continue;
                    std::string hex;
                    for (std::size_t i = 1; i < f.bytes.size(); ++i)
                        hex += HexByte(static_cast<std::uint8_t>(f.bytes[i]));
                    expected.emplace(IsoTimeMillis(std::int64_t{*f.time} * 1000), hex);
                }
            },
            none);
        RunOptions options;
        options.textOutputs = false;
        options.sinks = {&sink};
        test::Decode(log, options);
        ASSERT_GT(expected.size(), 200u);
    }

    Ended Cli(std::vector<std::string> args) {
        args.insert(args.begin() + 1, {"--archive", archive});
        args.insert(args.begin(), NOVARIK_CLI);
        const std::string config = dir / "config";
        return test::Exec(args, dir, test::WithEnv({{"XDG_CONFIG_HOME", config}}));
    }
    Ended Upload(const std::string& server, std::vector<std::string> more = {},
                 const std::string& station = "DL0ABC") {
        std::vector<std::string> args{"upload",    "--station", station,    "--norad-id", "99999",
                                      "--locator", "JN49hr",    "--server", server};
        args.insert(args.end(), more.begin(), more.end());
        return Cli(args);
    }
};

TEST_P(UploadTest, EveryFrameGoesOnceWithItsFields) {
    test::SidsServer server;
    EXPECT_EQ(Upload(server.Url(), {"--dry-run"}).status, 0);
    EXPECT_EQ(server.Requests(), 0) << "a dry run sent something";

    const Ended sent = Upload(server.Url());
    ASSERT_EQ(sent.status, 0) << sent.err;
    const auto taken = server.Taken();
    std::multiset<std::pair<std::string, std::string>> got;
    std::string previous;
    for (const auto& r : taken) {
        EXPECT_EQ(r.body, r.query) << "the query string carries the same fields";
        const auto f = [&r](const char* name) { return r.body.count(name) ? r.body.at(name) : ""; };
        EXPECT_EQ(f("noradID"), "99999");
        EXPECT_EQ(f("source"), "DL0ABC");
        EXPECT_EQ(f("locator"), "longLat");
        EXPECT_EQ(f("longitude"), "8.62500E");
        EXPECT_EQ(f("latitude"), "49.72917N");
        EXPECT_EQ(f("version"), NOVARIK_VERSION);
        EXPECT_GE(f("timestamp"), previous) << "sent in time order";
        previous = f("timestamp");
        got.emplace(f("timestamp"), f("frame"));
    }
    EXPECT_EQ(got, expected);

    // Sent once per server, whichever station brings the frames again; --resend sends again.
    ASSERT_EQ(Cli({"import", "--station", "OK1XYZ", log}).status, 0);
    EXPECT_EQ(Upload(server.Url()).status, 0);
    EXPECT_EQ(Upload(server.Url(), {}, "OK1XYZ").status, 0);
    EXPECT_EQ(server.Taken().size(), taken.size());
    EXPECT_EQ(Upload(server.Url(), {"--resend", "--to", "2026-03-14T10:00:30Z"}).status, 0);
    EXPECT_GT(server.Taken().size(), taken.size());
    EXPECT_LT(server.Taken().size(), 2 * taken.size());
}

// A dry run says what would be sent and changes nothing, anywhere: not for a server never
// used, not with --resend over a span, and the next real upload sends only what it would have.
TEST_P(UploadTest, ADryRunChangesNothing) {
    test::SidsServer server, other;
    ASSERT_EQ(Upload(server.Url()).status, 0);
    const std::size_t sent = server.Taken().size();
    const auto snapshot = [&] {
        return test::ArchiveFingerprint(GetParam(), archive) +
               Upload(server.Url(), {"--status"}).out + Upload(other.Url(), {"--status"}).out;
    };
    const std::string before = snapshot();
    const struct {
        std::string server;
        std::vector<std::string> args;
        std::string says;
    } kCases[] = {
        {other.Url(),
         {"--dry-run"},
         ": " + std::to_string(sent) + " waiting (dry run: nothing sent)"},
        {server.Url(), {"--dry-run"}, ": 0 waiting (dry run: nothing sent)"},
        {server.Url(),
         {"--dry-run", "--resend", "--to", "2026-03-14T10:00:30Z"},
         " waiting (dry run: nothing sent)"},
        {"http://mistyped.invalid/api/",
         {"--dry-run", "--from", "2026-03-14T10:00:00Z"},
         " waiting (dry run: nothing sent)"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> args = c.args;
        const Ended dry = Upload(c.server, args);
        EXPECT_EQ(dry.status, 0) << c.server << dry.err;
        EXPECT_NE(dry.out.find(c.says), std::string::npos) << dry.out;
        EXPECT_EQ(snapshot(), before) << c.server << " " << c.args.back();
    }
    const Ended resendPreview =
        Upload(server.Url(), {"--dry-run", "--resend", "--to", "2026-03-14T10:00:30Z"});
    EXPECT_EQ(resendPreview.out.find(": 0 waiting"), std::string::npos)
        << "--resend would send some again";
    EXPECT_EQ(server.Requests(), static_cast<int>(sent));
    EXPECT_EQ(other.Requests(), 0);
    ASSERT_EQ(Upload(server.Url()).status, 0);
    EXPECT_EQ(server.Taken().size(), sent) << "a dry run's --resend stayed behind";
}

// A server's credentials are never written into the archive, nor taken on a command line that
// every user sees; they live in a settings file only its owner reads, whole whatever they hold.
TEST_P(UploadTest, NoCredentialReachesTheArchive) {
    test::SidsServer server;
    const std::string bare = server.Url();
    const std::string secret = "http://user:s3cr#t@x@" + bare.substr(7) + "?token=t0ken";
    const std::string conf = dir / "config/novarik/station.conf";
    // Without a server anywhere the outbox is said to be none, not left blank.
    const Ended none = Cli({"upload", "--station", "DL0ABC", "--status"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("DL0ABC: no server (none in "), std::string::npos) << none.out;
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(conf, "norad-id 99999\nlocator JN49hr\nserver " + secret + "  # the network\n");
    ::chmod(conf.c_str(), 0644);
    const Ended open = Cli({"upload", "--station", "DL0ABC"});
    EXPECT_EQ(open.status, 1);
    EXPECT_NE(open.err.find("others may read it; chmod 600"), std::string::npos) << open.err;
    ::chmod(conf.c_str(), 0600);
    const Ended shown = Cli({"upload", "--station", "DL0ABC", "--show-settings"});
    EXPECT_NE(shown.out.find("server:        " + bare + "\n"), std::string::npos) << shown.out;

    // Rows an older version kept under the whole URL are keyed anew by the next upload.
    ASSERT_EQ(Cli({"upload", "--station", "DL0ABC", "--status"}).status, 0);
    test::ExecArchiveSql(GetParam(), archive,
                         "INSERT INTO outbox (server, frame_id, station_id, time) SELECT '" +
                             secret + "', id, 1, 0 FROM frames ORDER BY id LIMIT 3");
    const Ended sent = Cli({"upload", "--station", "DL0ABC"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(server.Taken().size(), expected.size());
    const std::string all = test::ArchiveFingerprint(GetParam(), archive);
    for (const char* part : {"s3cr", "t0ken", "user:", "#t@x"})
        EXPECT_EQ(all.find(part), std::string::npos) << part << " is in the archive";
    const Ended status = Cli({"upload", "--station", "DL0ABC", "--status"});
    EXPECT_NE(status.out.find(bare + ": 0 waiting, "), std::string::npos) << status.out;
    // No station named anywhere (station.conf names none here): every station that sent from
    // the archive, by its call, rather than the host name's empty outbox.
    const std::string config = dir / "config";
    const Ended anyone =
        test::Exec({NOVARIK_CLI, "upload", "--archive", archive, "--status"}, dir,
                   test::WithEnv({{"XDG_CONFIG_HOME", config}, {"NOVARIK_STATION", std::nullopt}}));
    EXPECT_EQ(anyone.status, 0) << anyone.err;
    EXPECT_NE(anyone.out.find("DL0ABC: " + bare + ": 0 waiting, "), std::string::npos)
        << anyone.out;
    EXPECT_EQ(anyone.out.find("nothing sent"), std::string::npos) << anyone.out;

    const Ended onCommandLine = Upload(secret);
    EXPECT_EQ(onCommandLine.status, 2);
    EXPECT_NE(onCommandLine.err.find("seen by every user of this machine"), std::string::npos)
        << onCommandLine.err;
    EXPECT_EQ(onCommandLine.err.find("s3cr"), std::string::npos) << onCommandLine.err;
}

// The README's station.conf is read as it says: --show-settings prints what it shows, and its
// station is the archive's station of every command.
TEST_P(UploadTest, TheReadmesSettingsReadAsShown) {
    const std::string readme = test::ReadFile(NOVARIK_README);
    // An indented fenced block starting with this line, without its indent.
    const auto block = [&readme](const std::string& first) {
        const auto start = readme.find("  ```\n  " + first);
        EXPECT_NE(start, std::string::npos) << first;
        if (start == std::string::npos) return std::string();
        const auto end = readme.find("  ```\n", start + 6);
        std::string text;
        for (std::size_t at = start + 6; at < end;) {
            const auto eol = readme.find('\n', at);
            text += readme.substr(at + 2, eol + 1 - (at + 2));
            at = eol + 1;
        }
        return text;
    };
    const std::string conf = dir / "config/novarik/station.conf";
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(conf, block("# ~/.config/novarik/station.conf"));
    std::string shown = block("settings file: ");
    shown.replace(0, shown.find('\n'), "settings file: " + conf);
    const std::string config = dir / "config";
    const auto env =
        test::WithEnv({{"XDG_CONFIG_HOME", config}, {"NOVARIK_STATION", std::nullopt}});
    const Ended settings = test::Exec({NOVARIK_CLI, "upload", "--show-settings"}, dir, env);
    EXPECT_EQ(settings.status, 0) << settings.err;
    EXPECT_EQ(settings.out, shown);
    const auto passesOf = [&](const std::string& call) {
        const std::string out =
            test::Exec({NOVARIK_CLI, "passes", "--archive", archive, "--format", "csv"}, dir, env)
                .out;
        int n = 0;
        for (auto at = out.find("\n" + call + ","); at != std::string::npos;
             at = out.find("\n" + call + ",", at + 1))
            ++n;
        return n;
    };
    const int before = passesOf("DL0ABC");
    const std::string other = dir / "other.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--first-pass", "3", other}, dir).status, 0);
    ASSERT_EQ(test::Exec({NOVARIK_CLI, "import", "--archive", archive, other}, dir, env).status, 0);
    EXPECT_GT(passesOf("DL0ABC"), before) << "the import was not DL0ABC's";
}

// One upload at a time sends to a server: a second leaves it to the first, and the server cannot
// be forgotten under it. A server forgotten starts anew; forgetting makes no archive.
TEST_P(UploadTest, OneUploadSendsToAServerAndAForgottenOneStartsAnew) {
    test::SidsServer slow, server;
    slow.slowMs = 60000;
    const std::string config = dir / "config";
    const test::Started first =
        test::Spawn({NOVARIK_CLI, "upload", "--archive", archive, "--station", "DL0ABC",
                     "--norad-id", "99999", "--locator", "JN49hr", "--server", slow.Url()},
                    dir, test::WithEnv({{"XDG_CONFIG_HOME", config}}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slow.arrived == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Ended second = Upload(slow.Url());
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find(slow.Url() + ": another upload is sending DL0ABC's frames to it now"),
              std::string::npos)
        << second.out;
    const Ended underIt = Upload(slow.Url(), {"--forget", slow.Url()});
    EXPECT_EQ(underIt.status, 1);
    EXPECT_NE(underIt.err.find("an upload is sending DL0ABC's frames to " + slow.Url() + " now"),
              std::string::npos)
        << underIt.err;
    // Another station's outbox of that server is its own.
    EXPECT_EQ(Upload(slow.Url(), {"--forget", slow.Url()}, "OK1XYZ").status, 0);
    EXPECT_EQ(slow.arrived, 1) << "two uploads sent to one server";
    ::kill(first.pid, SIGINT);
    const Ended stopped = test::Reap(first);
    EXPECT_EQ(stopped.status, 130);
    EXPECT_NE(
        stopped.out.find(slow.Url() + ": " + std::to_string(expected.size()) +
                         " waiting, 0 sent, 0 refused (stopped; the next upload sends them)"),
        std::string::npos)
        << stopped.out;
    EXPECT_EQ(stopped.err.find("aborted"), std::string::npos) << "libcurl's words: " << stopped.err;

    ASSERT_EQ(Upload(server.Url()).status, 0);
    ASSERT_EQ(server.Taken().size(), expected.size());
    const Ended forgot = Cli({"upload", "--station", "DL0ABC", "--forget", server.Url()});
    EXPECT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_NE(forgot.out.find(server.Url() + ": forgot " + std::to_string(expected.size()) +
                              " frames of DL0ABC's outbox"),
              std::string::npos)
        << forgot.out;
    EXPECT_EQ(Upload(slow.Url(), {"--status"}).out.find(server.Url()), std::string::npos)
        << "a forgotten server is still in --status";
    ASSERT_EQ(Upload(server.Url()).status, 0);
    EXPECT_EQ(server.Taken().size(), 2 * expected.size()) << "every frame sent anew";

    const std::string none = dir / "none.sqlite";
    EXPECT_EQ(test::Exec({NOVARIK_CLI, "upload", "--archive", none, "--forget", server.Url()}, dir)
                  .status,
              1);
    EXPECT_FALSE(std::filesystem::exists(none));
    slow.slowMs = 0;
}

// Two stations share an archive and a server: each sends only the frames it heard, under its
// own call sign, whatever the other left waiting.
TEST_P(UploadTest, AStationSendsOnlyWhatItHeard) {
    const std::string other = dir / "other.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "4", other}, dir).status, 0);
    ASSERT_EQ(Cli({"import", "--station", "OK1XYZ", other}).status, 0);
    int port = 0;
    {
        test::SidsServer gone;
        port = gone.Port();
    }
    // DL0ABC's frames wait for a server that is down.
    ASSERT_EQ(Upload("http://127.0.0.1:" + std::to_string(port) + "/api/telemetry/",
                     {"--give-up-after", "0.2"})
                  .status,
              1);
    test::SidsServer server(port);
    ASSERT_EQ(Upload(server.Url(), {}, "OK1XYZ").status, 0);
    const auto byOther = server.Taken();
    ASSERT_GT(byOther.size(), 200u);
    std::multiset<std::pair<std::string, std::string>> got;
    for (const auto& r : byOther) {
        EXPECT_EQ(r.body.at("source"), "OK1XYZ");
        got.emplace(r.body.at("timestamp"), r.body.at("frame"));
    }
    for (const auto& f : expected) EXPECT_EQ(got.count(f), 0u) << "DL0ABC's frame sent by OK1XYZ";

    ASSERT_EQ(Upload(server.Url()).status, 0);
    got.clear();
    const auto all = server.Taken();
    for (std::size_t i = byOther.size(); i < all.size(); ++i) {
        const auto& r = all[i];
        EXPECT_EQ(r.body.at("source"), "DL0ABC");
        got.emplace(r.body.at("timestamp"), r.body.at("frame"));
    }
    EXPECT_EQ(got, expected);
}

TEST_P(UploadTest, RefusedFramesStayRefusedAndFailuresAreTriedAgain) {
    test::SidsServer server;
    server.Refuse(std::next(expected.begin(), 5)->second);
    server.failures = 2;
    // A refusal is a failure a station's script must see; once known, it is no news.
    const Ended sent = Upload(server.Url());
    EXPECT_EQ(sent.status, 1) << sent.err;
    EXPECT_NE(sent.out.find(" sent, 1 refused; last error: HTTP 400"), std::string::npos)
        << sent.out;
    EXPECT_NE(sent.err.find("HTTP 503; trying again in 1 s"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("trying again in 2 s"), std::string::npos) << sent.err;
    // Every frame taken once, the bad one never.
    const auto taken = server.Taken();
    std::multiset<std::pair<std::string, std::string>> got;
    for (const auto& r : taken) got.emplace(r.body.at("timestamp"), r.body.at("frame"));
    auto rest = expected;
    rest.erase(std::next(rest.begin(), 5));
    EXPECT_EQ(got, rest);
    const int requests = server.Requests();
    EXPECT_EQ(Upload(server.Url()).status, 0);
    EXPECT_EQ(server.Requests(), requests) << "a refused frame was sent again";
    const Ended status = Upload(server.Url(), {"--status"});
    EXPECT_NE(status.out.find(": 0 waiting, " + std::to_string(rest.size()) +
                              " sent, 1 refused; last error: HTTP 400: frame not decodable"),
              std::string::npos)
        << status.out;
}

TEST_P(UploadTest, ADownServerGetsTheBacklogLater) {
    std::string url;
    {
        test::SidsServer gone;
        url = gone.Url();
    }
    const Ended down = Upload(url, {"--give-up-after", "0.2"});
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.out.find(std::to_string(expected.size()) +
                            " waiting, 0 sent, 0 refused (the server took nothing for 0.2 s; "
                            "the next upload"),
              std::string::npos)
        << down.out;
    const Ended status = Upload(url, {"--status"});
    EXPECT_NE(status.out.find(": " + std::to_string(expected.size()) +
                              " waiting, 0 sent, 0 refused; oldest waiting 2026-03-14T10:00:04Z; "
                              "last error: "),
              std::string::npos)
        << status.out;
    test::SidsServer server;
    const Ended later = Upload(server.Url());
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(server.Taken().size(), expected.size());
}

TEST_P(UploadTest, AKilledUploadLosesNothing) {
    test::SidsServer server;
    server.slowMs = 5;
    std::vector<std::string> args{NOVARIK_CLI, "upload", "--archive",  archive,
                                  "--station", "DL0ABC", "--norad-id", "99999",
                                  "--locator", "JN49hr", "--server",   server.Url()};
    const test::Started s = test::Spawn(args, dir);
    while (server.Taken().size() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(s.pid, SIGKILL);
    test::Reap(s);
    const std::size_t before = server.Taken().size();
    ASSERT_LT(before, expected.size()) << "the upload ended before it was killed";
    server.slowMs = 0;
    EXPECT_EQ(Upload(server.Url()).status, 0);
    // Every frame taken; at most the one in flight twice.
    std::map<std::pair<std::string, std::string>, int> times;
    for (const auto& r : server.Taken()) ++times[{r.body.at("timestamp"), r.body.at("frame")}];
    std::size_t twice = 0;
    for (const auto& [frame, n] : times) twice += static_cast<std::size_t>(n - 1);
    EXPECT_LE(twice, 1u);
    EXPECT_EQ(times.size(), std::set(expected.begin(), expected.end()).size());
}

TEST_P(UploadTest, AnImportSendsWithTheStationsSettings) {
    test::SidsServer server;
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(
        dir / "config/novarik/station.conf",
        "norad-id 99999\nlatitude -33.5\nlongitude -70.25\nserver " + server.Url() + "\n");
    const std::string other = dir / "other.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "4", other}, dir).status, 0);
    const Ended imported = Cli({"import", "--station", "CE3XYZ", "--upload", other});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const auto taken = server.Taken();
    ASSERT_GT(taken.size(), 200u);
    for (const auto& r : taken) {
        EXPECT_EQ(r.body.at("source"), "CE3XYZ");
        EXPECT_EQ(r.body.at("latitude"), "33.50000S");
        EXPECT_EQ(r.body.at("longitude"), "70.25000W");
    }
    EXPECT_NE(
        imported.out.find(": 0 waiting, " + std::to_string(taken.size()) + " sent, 0 refused"),
        std::string::npos)
        << imported.out;
}

// A live session whose server is down when it starts: its frames wait in the outbox and go out
// once the server is up, each once, with the time the station heard it.
TEST_P(UploadTest, ALiveSessionSendsItsBacklogWhenTheServerComesUp) {
    int port = 0;
    {
        test::SidsServer gone;
        port = gone.Port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry/";
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(dir / "config/novarik/station.conf",
                    "norad-id 99999\nlocator JN49hr\nserver " + url + "\n");
    const std::string heardLog = dir / "heard.kss";
    ASSERT_EQ(test::Exec({NOVARIK_SAMPLE_PASS, "--seed", "5", heardLog}, dir).status, 0);
    const std::string bytes = test::ReadFile(heardLog);
    test::KissServer tnc({{{test::Bytes(bytes.begin(), bytes.end())}, true}});
    const std::string captures = dir / "captures";
    std::filesystem::create_directories(captures);
    const std::string config = dir / "config";
    const test::Started live =
        test::Spawn({NOVARIK_CLI, "live", "--archive", archive, "--station", "LIVE1",
                     "--capture-dir", captures, "--upload", tnc.Endpoint()},
                    dir, test::WithEnv({{"XDG_CONFIG_HOME", config}}));
    // The whole pass is in and stored while the server is down.
    std::string capture;
    EXPECT_TRUE(test::WaitUntil([&] {
        for (const auto& e : std::filesystem::directory_iterator(captures))
            if (e.path().extension() == ".kss") capture = e.path();
        // ... and the server was found down.
        return !capture.empty() && test::ReadFile(capture) == bytes &&
               test::ReadFile(dir / "stdout.txt").find("trying again in") != std::string::npos;
    }));
    ASSERT_FALSE(capture.empty());
    EXPECT_EQ(test::ReadFile(capture), bytes);

    // The capture's frames, each with the time its side file gives it.
    const auto heard = ReadHeardTimes(capture);
    ASSERT_TRUE(heard);
    std::set<std::pair<std::string, std::string>> frames;
    std::size_t count = 0;
    const Limits none;
    ArchiveSink sink(
        [&](std::vector<FrameRow>&& batch) {
            for (const FrameRow& f : batch) {
                std::string hex;
                for (std::size_t i = 1; i < f.bytes.size(); ++i)
                    hex += HexByte(static_cast<std::uint8_t>(f.bytes[i]));
                frames.emplace(IsoTimeMillis(heard->At(f.offset).value()), hex);
                ++count;
            }
        },
        none);
    RunOptions options;
    options.textOutputs = false;
    options.sinks = {&sink};
    test::Decode(capture, options);
    ASSERT_GT(frames.size(), 200u);
    ASSERT_EQ(frames.size(), count) << "each frame of the pass is another";

    test::SidsServer server(port);
    ASSERT_EQ(server.Port(), port);
    // Every frame taken, and the session has said so.
    const std::string allSent =
        "upload: " + url + ": 0 waiting, " + std::to_string(frames.size()) + " sent";
    EXPECT_TRUE(test::WaitUntil([&] {
        return server.Taken().size() >= frames.size() &&
               test::ReadFile(dir / "stdout.txt").find(allSent) != std::string::npos;
    }));
    ::kill(live.pid, SIGTERM);
    const Ended ended = test::Reap(live);
    EXPECT_EQ(ended.status, 143) << ended.err;
    std::set<std::pair<std::string, std::string>> taken;
    for (const auto& r : server.Taken()) {
        EXPECT_EQ(r.body.at("source"), "LIVE1");
        EXPECT_EQ(r.body, r.query);
        taken.emplace(r.body.at("timestamp"), r.body.at("frame"));
    }
    EXPECT_EQ(server.Taken().size(), frames.size()) << "none twice; " << ended.err;
    EXPECT_TRUE(taken == frames) << "the live frames, each with the time it was heard";
    EXPECT_NE(ended.out.find("upload: " + url + ": 0 waiting, " + std::to_string(frames.size()) +
                             " sent, 0 refused"),
              std::string::npos)
        << ended.out;
    EXPECT_NE(ended.out.find("trying again in"), std::string::npos) << ended.out;
}

// A stop does not wait for a server that takes its time: the request in flight ends at once
// and its frame waits for the next upload.
TEST_P(UploadTest, AStopEndsTheRequestInFlight) {
    test::SidsServer server;
    server.slowMs = 60000;
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(dir / "config/novarik/station.conf",
                    "norad-id 99999\nlocator JN49hr\nserver " + server.Url() + "\n");
    test::KissServer tnc({{{}, true}});
    const std::string config = dir / "config";
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{NOVARIK_CLI, "upload", "--archive", archive, "--station", "DL0ABC"}, 130},
        {{NOVARIK_CLI, "live", "--archive", archive, "--station", "DL0ABC", "--capture-dir",
          dir.Path().string(), "--upload", tnc.Endpoint()},
         130},
    };
    for (const Case& c : cases) {
        const int before = server.arrived;
        const test::Started s =
            test::Spawn(c.args, dir, test::WithEnv({{"XDG_CONFIG_HOME", config}}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server.arrived == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto stopped = std::chrono::steady_clock::now();
        ::kill(s.pid, SIGINT);
        const Ended ended = test::Reap(s);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_EQ(ended.status, c.status) << c.args[1] << ": " << ended.err;
        EXPECT_LT(seconds, 3.0) << c.args[1];
    }
    EXPECT_TRUE(server.Taken().empty());
    const Ended status = Cli({"upload", "--station", "DL0ABC", "--status"});
    EXPECT_NE(status.out.find(": " + std::to_string(expected.size()) + " waiting, 0 sent"),
              std::string::npos)
        << status.out;
}

// Servers that answer badly: an endless body is read only as far as its reason needs, and
// control characters in an answer reach neither the terminal nor the archive raw.
TEST_P(UploadTest, AnswersAreBoundedAndShownEscaped) {
    struct Case {
        const char* what;
        int status;
        std::string body;   // empty: an endless body of 'x'
        std::string shown;  // the start of the last error as printed
    };
    const std::vector<Case> cases = {
        {"endless", 400, "", "HTTP 400: " + std::string(kReasonBytes, 'x')},
        {"controls", 503, "\x1b[2J\x1b]0;owned\x07\rfake\nline\xc2\x9b",
         "HTTP 503: \\x1b[2J\\x1b]0;owned\\x07\\x0dfake\\nline\\u009b"},
    };
    for (const Case& c : cases) {
        httplib::Server server;
        std::atomic<bool> closing{false};
        server.Post("/api/telemetry/", [&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            if (!c.body.empty()) return res.set_content(c.body, "text/plain");
            res.set_chunked_content_provider(
                "text/plain", [&](std::size_t, httplib::DataSink& sink) {
                    const std::string chunk(1 << 16, 'x');
                    return !closing && sink.write(chunk.data(), chunk.size());
                });
        });
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/telemetry/";
        const auto started = std::chrono::steady_clock::now();
        const Ended up =
            Upload(url, {"--to", "2026-03-14T10:00:20Z", "--give-up-after", "0.2", "--resend"});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const Ended status = Upload(url, {"--status"});
        closing = true;
        server.stop();
        serving.join();
        EXPECT_LT(seconds, 20.0) << c.what << ": the body was read to the timeout";
        for (const std::string& text : {up.out, up.err, status.out}) {
            EXPECT_EQ(text.find('\x1b'), std::string::npos) << c.what << ": " << text;
            EXPECT_EQ(text.find('\r'), std::string::npos) << c.what;
        }
        EXPECT_NE(status.out.find("last error: " + c.shown + "\n"), std::string::npos)
            << c.what << ": " << status.out;
        EXPECT_NE(up.out.find("last error: " + c.shown + "\n"), std::string::npos)
            << c.what << ": " << up.out;
    }
}

// A look at the outbox only reads: it lists the station's servers before anything was sent,
// counts what would go, and writes nothing (so an archive the user may only read does too).
// After a run that got over its errors, no stale error is shown.
TEST_P(UploadTest, StatusOnlyReadsAndErrorsOvercomeAreNotShown) {
    test::SidsServer server;
    std::filesystem::create_directories(dir / "config/novarik");
    test::WriteFile(dir / "config/novarik/station.conf",
                    "norad-id 99999\nlocator JN49hr\nserver " + server.Url() + "\n");
    const auto outboxRows = [&] {
        for (const auto& [name, rows] : OpenArchive(archive, ArchiveAccess::Read)->TableRows())
            if (name == "outbox") return rows;
        return std::uint64_t{0};
    };
    const std::string before = GetParam() == "sqlite" ? test::ReadFile(archive) : "";
    const Ended status = Cli({"upload", "--station", "DL0ABC", "--status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find(": " + std::to_string(expected.size()) + " waiting, 0 sent"),
              std::string::npos)
        << status.out;
    EXPECT_EQ(outboxRows(), 0u);
    if (GetParam() == "sqlite") {
        EXPECT_EQ(test::ReadFile(archive), before);
    }

    server.failures = 2;
    const Ended sent = Cli({"upload", "--station", "DL0ABC"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_NE(sent.out.find(": 0 waiting, " + std::to_string(expected.size()) + " sent, 0 refused\n"),
              std::string::npos)
        << sent.out;
    EXPECT_EQ(sent.out.find("last error"), std::string::npos) << sent.out;
}

TEST_P(UploadTest, UploadIsRefusedUntilTheSettingsAreThere) {
    const Ended refused = Cli({"upload", "--station", "DL0ABC", "--server", "http://127.0.0.1:9/"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("upload refused: no NORAD number"), std::string::npos)
        << refused.err;
    const Ended live = test::Exec(
        {NOVARIK_CLI, "live", "--upload", "--capture-dir", dir.Path().string(), "127.0.0.1:9"},
        dir);
    EXPECT_EQ(live.status, 2);
    EXPECT_NE(live.err.find("the frames are sent from the archive's outbox; give --archive"),
              std::string::npos)
        << live.err;
    const Ended bad = Cli({"upload", "--norad-id", "x"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("norad-id 'x' is not a catalogue number"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, UploadTest, ::testing::ValuesIn(test::ArchiveBackends()));

}  // namespace
}  // namespace novarik
