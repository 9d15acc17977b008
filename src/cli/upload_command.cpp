// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli upload: the station's frames to the satellite networks' servers.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "archive/archive.hpp"
#include "cli/command_line.hpp"
#include "cli/commands.hpp"
#include "formatting/date_text.hpp"
#include "formatting/number_text.hpp"
#include "session/station_session.hpp"
#include "upload/sids.hpp"
#include "upload/uploader.hpp"

namespace novarik::cli {

namespace {

// Sends one station's stored frames to the satellite networks' servers, and shows or clears the
// outbox that records what each server took. Command-line text is first turned into one
// UploadSettings, which has to be complete before the command runs. The command then resolves the
// station's settings and takes one path: print them, forget a server, show the outbox, or send.
// Sending works on an archive store its caller has opened and hands back an exit status, while the
// command itself ends each path through console.Finish.
std::string Degrees(const std::optional<double>& d, char positive, char negative) {
    return d ? SidsDegrees(*d, positive, negative) : std::string("(not set)");
}

}  // namespace

// Returns the exit status instead of finishing the console, which is the caller's to do. The store
// must already be open, with write access unless this is a dry run. The status starts as success
// and can only turn to failure, so one server with trouble decides it for the whole run.
int SendWaiting(Console& console, ArchiveStore& store, const StationSettings& station,
                const UploadSettings& settings) {
    UploadOptions options;
    options.station = station;
    options.call = settings.call;
    options.dryRun = settings.dryRun;
    options.resend = settings.resend;
    // A missing bound leaves its side of the span open: without --from and --to it runs from 0 to
    // UINT32_MAX.
    options.from = settings.from.value_or(0);
    options.to = settings.to.value_or(UINT32_MAX);
    // Seconds become whole milliseconds, rounded and not cut, so a product just under a whole
    // number does not lose one: 0.1 gives 100 and 60 gives 60000.
    options.giveUpAfter = std::chrono::milliseconds(std::llround(settings.giveUpAfter * 1000.0));
    options.version = NOVARIK_VERSION;
    int status = kExitOk;
    try {
        // The poster gets the same stop test as UploadFrames below, so a stop can be noticed at
        // either level.
        auto poster = MakeCurlPoster(std::chrono::seconds(30),
                                     [&console] { return console.PollStop() != 0; });
        const auto results = UploadFrames(
            store, *poster, options,
            [&console, &options](const std::string& line) {
                // A dry run's lines are the output asked for; a real run's are messages, which
                // leaves Out to the summaries.
                options.dryRun ? console.Out(line) : console.Err(line);
            },
            [&console] { return console.PollStop() != 0; });
        for (const ServerUpload& up : results) {
            if (up.busy) {
                // Its frames are sent by the upload that holds it (a live station's, say).
                console.Out(up.server + ": another upload is sending " + settings.call +
                            "'s frames to it now; they are that upload's to send");
                // A busy server is no failure: the status stays as it is and no counts are printed
                // for it.
                continue;
            }
            // In the order --status and a live session say them.
            std::string line = up.server + ": " + std::to_string(up.waiting) + " waiting, " +
                               std::to_string(up.sent) + " sent, " + std::to_string(up.refused) +
                               " refused";
            // Replaces the line built above instead of adding to it, so a dry run shows no sent or
            // refused counts.
            if (options.dryRun)
                line = up.server + ": " + std::to_string(up.waiting) +
                       " waiting (dry run: nothing sent)";
            // Frames still waiting after a real run mean it ended too early for this server,
            // either given up on or stopped. With 5 waiting, 20 sent and 0 refused the run fails;
            // with 0 waiting and 25 sent it succeeds.
            if (up.waiting > 0 && !options.dryRun) {
                line += up.gaveUp ? " (the server took nothing for " +
                                        DecimalText(settings.giveUpAfter, '.') +
                                        " s; the next upload sends them)"
                                  : " (stopped; the next upload sends them)";
                status = kExitFailed;
            }
            // A frame refused for good is a failure a script must see (this run's refusals only).
            if (up.refused > 0 && !options.dryRun) status = kExitFailed;
            // An error the server got over (a frame tried again and taken) is no news.
            if (!up.lastError.empty() && !options.dryRun && (up.waiting > 0 || up.refused > 0))
                line += "; last error: " + up.lastError;
            console.Out(line);
        }
    } catch (const ArchiveError& e) {
        console.Err(e.what());
        // Only archive errors end here. Their message is printed already, so the caller has just
        // the status to pass on.
        return kExitFailed;
    }
    return status;
}

// Turns a SettingsError into an empty result with its message already printed; the caller only has
// to finish with a failure.
std::optional<StationSettings> StationOf(Console& console, const StationSettings& given,
                                         const std::string& call) {
    try {
        return SettingsOfStation(given, call);
    } catch (const SettingsError& e) {
        console.Err(e.what());
        return std::nullopt;
    }
}

// The modes are tested in a fixed order and the first one set wins: --show-settings together with
// --forget prints the settings and forgets nothing. Sending is what remains when none is set.
int UploadCommand(Console& console, const UploadSettings& settings) {
    const std::optional<StationSettings> found = StationOf(console, settings.given, settings.call);
    // Settings that cannot be resolved stop every mode, --status included, since each takes its
    // server list from them.
    if (!found) return console.Finish(kExitFailed);
    const StationSettings& station = *found;

    // Opens no archive, so the settings can be looked at before there is one.
    if (settings.showSettings) {
        console.Out("settings file: " + StationSettingsPath());
        console.Out("station:       " + settings.call);
        // The source has no "(not set)" case, unlike the position and the number: it must be
        // filled in once the settings are resolved.
        console.Out("source:        " + *station.source);
        console.Out("latitude:      " + Degrees(station.latitude, 'N', 'S'));
        console.Out("longitude:     " + Degrees(station.longitude, 'E', 'W'));
        console.Out("norad-id:      " +
                    (station.noradId ? std::to_string(*station.noradId) : "(not set)"));
        for (const std::string& s : station.servers)
            console.Out("server:        " + ShownServer(s));
        if (station.servers.empty()) console.Out("server:        (none)");
        return console.Finish(kExitOk);
    }
    if (settings.forget) {
        // The shown form of the URL is the key from here on: it goes to ForgetServer and is
        // compared with ServerKeys, so both must write a server the same way.
        const std::string server = ShownServer(*settings.forget);
        try {
            // Forgetting makes no archive where there was none.
            OpenArchive(settings.archive, ArchiveAccess::Read);
            // Reached only when the read-only open above did not throw; that first store is
            // dropped at once, and this one has the right to write.
            auto store = OpenArchive(settings.archive, ArchiveAccess::Import);
            // A count of 0 is still a success: it is printed like any other.
            const std::uint64_t n = store->ForgetServer(server, settings.call);
            console.Out(server + ": forgot " + std::to_string(n) + " frames of " + settings.call +
                        "'s outbox (waiting, sent and refused)");
            // The warning names the place to change: --server if any was given, otherwise the
            // settings file. The exit status stays a success.
            for (const std::string& s : ServerKeys(station.servers))
                if (s == server)
                    console.Err(server + " is still a server of " +
                                (settings.given.servers.empty() ? StationSettingsPath()
                                                                : std::string("--server")) +
                                ": the next upload sends every frame to it again");
        } catch (const ArchiveError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
        return console.Finish(kExitOk);
    }
    if (settings.status) {
        try {
            // Only read: a look at the outbox changes nothing and needs no right to write.
            auto store = OpenArchive(settings.archive, ArchiveAccess::Read);
            // No station named (the host name stands in): every station that sent or queued
            // frames from this archive, each line with its call.
            std::vector<std::pair<std::string, std::vector<OutboxSummary>>> stations;
            if (settings.callFromHostName) {
                for (const std::string& call : store->Stations())
                    if (auto o = store->Outbox(call, ServerKeys(station.servers), true);
                        std::any_of(o.begin(), o.end(), [](const OutboxSummary& s) {
                            // One server with a count is enough to keep the station, with all its
                            // servers listed. A station whose servers all have 0 + 0 + 0 is left
                            // out; one with 0 waiting, 12 sent and 0 refused is kept.
                            return s.waiting + s.sent + s.refused > 0;
                        }))
                        stations.emplace_back(call, std::move(o));
                // Nothing to list is an answer, not a failure: the command still ends with
                // success.
                if (stations.empty())
                    console.Out("no station of this archive has sent or queued frames (no "
                                "--station given, nor NOVARIK_STATION or station in " +
                                StationSettingsPath() + ")");
            } else {
                // A station that was named is kept even with all counts at zero. Exactly one entry
                // is added here, so front() below has something to return.
                stations.emplace_back(settings.call,
                                      store->Outbox(settings.call, ServerKeys(station.servers),
                                                    true));
                if (stations.front().second.empty())
                    console.Out(settings.call + ": no server (none in " + StationSettingsPath() +
                                " or --server) and nothing sent from this archive");
            }
            // Both ways of choosing stations end in this loop. The call is put before a line only
            // when several stations may be listed.
            for (const auto& [call, outbox] : stations) {
                for (const OutboxSummary& o : outbox)
                    console.Out((settings.callFromHostName ? call + ": " : std::string()) +
                                ShownServer(o.server) + ": " + std::to_string(o.waiting) +
                                " waiting, " + std::to_string(o.sent) + " sent, " +
                                std::to_string(o.refused) + " refused" +
                                (o.oldestWaiting ? "; oldest waiting " + IsoTime(*o.oldestWaiting)
                                                 : std::string()) +
                                (o.lastError.empty() ? "" : "; last error: " + o.lastError));
            }
        } catch (const ArchiveError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
        return console.Finish(kExitOk);
    }
    // Tested only now, so that the modes above still work with settings too incomplete for
    // sending. An empty text means there is no problem.
    if (const std::string problem = SendingProblem(station); !problem.empty()) {
        console.Err("upload refused: " + problem);
        return console.Finish(kExitFailed);
    }

    try {
        // A dry run only reads: it changes nothing, and needs no right to write.
        auto store = OpenArchive(settings.archive,
                                 settings.dryRun ? ArchiveAccess::Read : ArchiveAccess::Import);
        // Set before sending starts, so that a wait there is explained. The callback holds its own
        // copy of the location, and the console it refers to outlives the store.
        store->SetWaitNotice([location = store->Location(), &console] {
            console.Err("waiting for another import of " + location);
        });
        // SendWaiting reports its own archive errors, so the handler below serves the opening of
        // the archive and no error is printed twice.
        return console.Finish(SendWaiting(console, *store, station, settings));
    } catch (const ArchiveError& e) {
        console.Err(e.what());
        return console.Finish(kExitFailed);
    }
}

namespace {

// The options write straight into this object's members during parsing, so it must neither move
// nor go away before the command has run.
class Upload final : public Subcommand {
  public:
    explicit Upload(CLI::App& top)
        : Subcommand(top, "upload",
                     "Share the station's frames with the satellite networks' servers (SiDS, as "
                     "SatNOGS DB takes them): each frame once per server, kept waiting until the "
                     "server took it") {
        AddArchiveOption(*app, settings_.archive);
        AddStationOption(*app, station_, "The archive's station whose frames are sent");
        // This and the next four options stay text until Check, where an empty one counts as not
        // given and SetStationSetting judges the rest.
        app->add_option("--source", source_, "The call sign sent (default: the station's)")
            ->type_name("CALL");
        app->add_option("--latitude", latitude_,
                        "The station's latitude, decimal degrees, "
                        "north positive")
            ->type_name("DEG");
        app->add_option("--longitude", longitude_,
                        "The station's longitude, decimal degrees, "
                        "east positive")
            ->type_name("DEG");
        app->add_option("--locator", locator_,
                        "The station's Maidenhead grid square, for latitude and longitude")
            ->type_name("GRID");
        app->add_option("--norad-id", noradId_, "The satellite's NORAD catalogue number")
            ->type_name("N");
        // Each --server takes exactly one value, so a word after it is not swallowed as another
        // URL, while TakeAll keeps every repeat: --server A --server B gives both.
        app->add_option("--server", servers_,
                        "A server's URL (repeatable; each keeps its own outbox), such as "
                        "https://db.satnogs.org/api/telemetry/")
            ->type_name("URL")
            ->allow_extra_args(false)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        app->add_flag("--dry-run", settings_.dryRun, "Print the requests and send nothing");
        app->add_flag("--resend", settings_.resend,
                      "Send the frames of the span again, those sent and refused too");
        app->add_flag("--status", settings_.status,
                      "Show each server's outbox: waiting, sent, refused, the oldest waiting "
                      "frame and the last error");
        app->add_flag("--show-settings", settings_.showSettings, "Print what would be sent");
        app->add_option("--forget", settings_.forget,
                        "Forget the station's outbox of a server (waiting, sent and refused); "
                        "refused while an upload sends to it")
            ->type_name("URL");
        app->add_option("--from", from_, "Frames from this time on")->type_name("T");
        app->add_option("--to", to_, "Frames up to this time (inclusive)")->type_name("T");
        // Values outside 0.1 to 86400 seconds (a day) are turned away while parsing, so
        // SendWaiting can convert the number without a test of its own.
        app->add_option("--give-up-after", settings_.giveUpAfter,
                        "Leave a server that took nothing for S seconds to the next run (default "
                        "60; a tenth at least)")
            ->type_name("S")
            ->check(CLI::Range(0.1, 86400.0));
    }

    // Turns the parsed text into settings_ and must come before Run. Bad values leave as
    // CLI::ValidationError, before an archive is opened.
    void Check() override {
        settings_.call = ChooseStation(station_, app->count("--station") > 0);
        // True only when the option is absent and the default came from the host name; --status
        // then looks at all stations. The option is counted, not its text tested, so an empty
        // value still counts as given.
        settings_.callFromHostName =
            app->count("--station") == 0 && DefaultStationChoice().fromHostName;
        settings_.from = TimeOption("--from", from_);
        settings_.to = TimeOption("--to", to_);
        // Equal times pass: --to is inclusive, so they name a span of one instant.
        if (settings_.from && settings_.to && *settings_.from > *settings_.to)
            throw CLI::ValidationError("--from", "'" + from_ + "' is after --to '" + to_ + "'");
        // Pairs each setting's name with a pointer to its text, so that one loop can apply them
        // all.
        const std::pair<const char*, const std::string*> given[] = {{"source", &source_},
                                                                    {"latitude", &latitude_},
                                                                    {"longitude", &longitude_},
                                                                    {"locator", &locator_},
                                                                    {"norad-id", &noradId_}};
        try {
            for (const auto& [name, value] : given)
                if (!value->empty()) SetStationSetting(settings_.given, name, *value);
            // This error passes the handler below, which takes only SettingsError. The message
            // uses the shown form so as not to repeat the password.
            if (settings_.forget && HasUserInfo(*settings_.forget))
                throw CLI::ValidationError("--forget",
                                           "give the server's URL without its user and password (" +
                                               ShownServer(*settings_.forget) + ")");
            for (const std::string& s : servers_) {
                // A command line is seen by every user of the machine (ps).
                if (HasUserInfo(s))
                    throw CLI::ValidationError(
                        "--server", "'" + ShownServer(s) +
                                        "' with a user or password: the command line is "
                                        "seen by every user of this machine; put it in " +
                                        StationSettingsPath() + " (readable by you only)");
                // Reached only after the test above, so no URL with a user or password from the
                // command line gets into the settings.
                SetStationSetting(settings_.given, "server", s);
            }
        } catch (const SettingsError& e) {
            throw CLI::ValidationError("upload", e.what());
        }
    }

    int Run(Console& console, const TopLevel&) override {
        // The default path is looked up only when no archive was given.
        if (settings_.archive.empty()) settings_.archive = DefaultArchivePath();
        return UploadCommand(console, settings_);
    }

  private:
    UploadSettings settings_;
    // Raw option text, read by Check and not needed after it.
    std::string station_, source_, latitude_, longitude_, locator_, noradId_, from_, to_;
    std::vector<std::string> servers_;
};

}  // namespace

// The caller owns the result and must keep it until parsing and running are over, since the app's
// options refer to its members.
std::unique_ptr<Subcommand> AddUpload(CLI::App& app) {
    return std::make_unique<Upload>(app);
}

}  // namespace novarik::cli
