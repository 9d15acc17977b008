// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli: decodes NOVARIK-1B KISS logs without a window, with the same outputs; stores
// them in the mission archive and answers questions over it.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "cli/commands.hpp"
#include "cli/help_format.hpp"
#include "formatting/date_text.hpp"
#include "formatting/output_format.hpp"
#include "session/station_session.hpp"

namespace {

using namespace novarik::cli;

// The values in their first order, each once.
std::vector<std::string> Unique(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
}

// The station's call: as given (checked), else the default's (checked too), in upper case.
std::string ChooseStation(const std::string& given, bool wasGiven) {
    if (wasGiven) {
        if (std::string problem = novarik::StationProblem(given); !problem.empty())
            throw CLI::ValidationError("--station", problem + "; give the station's call sign");
        return novarik::StationCall(given);
    }
    const novarik::StationChoice chosen = novarik::DefaultStationChoice();
    if (!chosen.problem.empty()) throw CLI::ValidationError("--station", chosen.problem);
    return chosen.call;
}

// A time option's value, if given; a usage error if it is not a time.
std::optional<std::uint32_t> TimeOption(const char* name, const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t t = 0;
    // A date as the end of a span is the whole of that day.
    if (!novarik::ParseTime(text, t, std::string_view(name) == "--to"))
        throw CLI::ValidationError(name, "'" + text +
                                             "' is not a time such as "
                                             "2026-03-14T10:00:00Z, 2026-03-14 or Unix seconds");
    return t;
}

// What a help or version text could not be written, as for any other output.
int HelpExit(CLI::App& app, const CLI::ParseError& e) {
    const int code = app.exit(e);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "novarik-cli: write error on standard output: %s\n",
                     std::strerror(error));
        return kExitFailed;
    }
    return code == 0 ? kExitOk : kExitUsage;
}

void AddArchiveOption(CLI::App& app, std::string& archive) {
    app.add_option("--archive", archive,
                   "The archive: an SQLite file, or a PostgreSQL server as postgresql://USER@HOST/DB "
                   "(password from ~/.pgpass or PGPASSWORD) (default: " +
                       novarik::DefaultArchivePath() + ")")
        ->type_name("PATH|URI");
}

void AddFormatOption(CLI::App& app, std::string& format) {
    app.add_option("--format", format, "table (aligned columns), csv or jsonl (default: table)")
        ->type_name("table|csv|jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}));
}

novarik::QueryFormat ToQueryFormat(const std::string& f) {
    using novarik::QueryFormat;
    return f == "csv" ? QueryFormat::Csv : f == "jsonl" ? QueryFormat::Jsonl : QueryFormat::Table;
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    novarik::OutputFormat format = novarik::SystemOutputFormat();

    CLI::App app{
        "Decodes NOVARIK-1B KISS logs (.kss). For each LOG it writes, beside the log and named "
        "after it up to the first \".\" of its file name:\n"
        "  NAME.txt  the beacon report, one entry per beacon frame\n"
        "  NAME.tlm  the telemetry log, one line per record or channel sample (not with --no-tlm)\n"
        "  NAME.bin  the raw telemetry data frames\n"
        "Earlier outputs of the same name are replaced.\n"
        "The subcommands keep every pass in an archive and answer questions over it.",
        "novarik-cli"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", std::string("novarik-cli ") + NOVARIK_VERSION);
    app.require_subcommand(0, 1);

    DecodeSettings decode;
    std::string dateFormat, decimalSeparator, decodeArchive, station;
    std::vector<std::string> logs, exports;
    app.add_flag("--no-tlm", decode.noTlm, "Write no telemetry log (.tlm)");
    app.add_option("--date-format", dateFormat,
                   "Date form: dd, mm and yyyy in any order joined by one separator, such as "
                   "dd.mm.yyyy, mm/dd/yyyy or yyyy-mm-dd (default: the locale's short date)")
        ->type_name("FORM");
    app.add_option("--decimal-separator", decimalSeparator,
                   "One character between whole and fraction (default: the locale's)")
        ->type_name("C");
    app.add_option("--export", exports,
                   "Also write the pass as data: csv gives NAME.beacons.csv and NAME.samples.csv, "
                   "jsonl the same as JSON Lines (repeatable)")
        ->type_name("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--export-only", decode.exportOnly,
                 "Write only the --export files, not the report, telemetry log and dump");
    std::string limitsFile, liveLimitsFile, failOn, onAlarm;
    app.add_option("--limits", limitsFile,
                   "Judge every value against the limits of FILE (default: "
                   "~/.config/novarik/limits.txt if there is one, else the shipped limits)")
        ->type_name("FILE");
    app.add_option("--fail-on", failOn,
                   "Exit with status 3 when a value reached this level (and nothing failed)")
        ->type_name("red|yellow")
        ->check(CLI::IsMember({"red", "yellow"}));
    AddArchiveOption(app, decodeArchive);
    app.add_option("--station", station,
                   "With --archive: the receiving station's call sign (default: $NOVARIK_STATION, "
                   "else station.conf's station, else the host name)")
        ->type_name("CALL");
    decode.jobs = std::max(1u, std::thread::hardware_concurrency());
    app.add_option("-j,--jobs", decode.jobs,
                   "Logs decoded at once (default: the cores); summaries keep the logs' order")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u));
    app.add_option("LOG", logs, "KISS log files to decode")->type_name("");

    ImportSettings import;
    std::vector<std::string> importLogs;
    CLI::App* importCmd = app.add_subcommand(
        "import", "Decode logs and store them in the archive (no text outputs); a log stored "
                  "before changes nothing, a frame heard by two stations is kept once");
    AddArchiveOption(*importCmd, import.archive);
    importCmd
        ->add_option("--station", import.station,
                     "The receiving station's call sign (default: $NOVARIK_STATION, else "
                     "station.conf's station, else the host name)")
        ->type_name("CALL");
    import.jobs = std::max(1u, std::thread::hardware_concurrency());
    importCmd->add_option("-j,--jobs", import.jobs, "Logs decoded at once (default: the cores)")
        ->type_name("N")
        ->check(CLI::Range(1u, 256u));
    std::string importLimitsFile;
    importCmd
        ->add_option(
            "--limits", importLimitsFile,
            "Judge the values by the limits of FILE, and every stored value anew when "
            "they differ from the archive's (default: the archive's own; for its first "
            "import ~/.config/novarik/limits.txt if there is one, else the shipped limits)")
        ->type_name("FILE");
    importCmd->add_flag("--upload", import.upload,
                        "Then send the station's frames that wait for its servers (settings "
                        "from ~/.config/novarik/station.conf, as for upload)");
    importCmd->add_option("LOG", importLogs, "KISS log files")->required()->type_name("");

    QuerySettings query;
    std::string queryFormat = "table", from, to, seriesStation;
    CLI::App* channelsCmd = app.add_subcommand(
        "channels", "Every channel and beacon field in the archive: unit, count, first and last "
                    "time, smallest, largest and last value");
    CLI::App* seriesCmd = app.add_subcommand(
        "series", "The time series of channels or beacon fields, by name or channel number");
    CLI::App* passesCmd = app.add_subcommand(
        "passes",
        "Every pass of every station: start, end, frames, beacon frames, samples, "
        "frames no station had brought before, and values judged red and yellow");
    CLI::App* alarmsCmd =
        app.add_subcommand("alarms",
                           "The alarms of every pass: each station's values judged in the order it "
                           "heard them, as a decode of its logs judges them");
    CLI::App* relevelCmd = app.add_subcommand(
        "relevel",
        "Judge every value of the archive anew by the limits given (or the user's, "
        "or the shipped ones), and keep them as the archive's limits");
    for (CLI::App* q : {channelsCmd, seriesCmd, passesCmd, alarmsCmd}) {
        AddArchiveOption(*q, query.archive);
        AddFormatOption(*q, queryFormat);
    }
    AddArchiveOption(*relevelCmd, query.archive);
    std::string queryLimitsFile, level = "yellow";
    alarmsCmd
        ->add_option("--limits", queryLimitsFile,
                     "Judge by the limits of FILE (default: the archive's own)")
        ->type_name("FILE");
    relevelCmd
        ->add_option("--limits", queryLimitsFile,
                     "The limits (default: ~/.config/novarik/limits.txt if there is one, else the "
                     "shipped limits)")
        ->type_name("FILE");
    alarmsCmd->add_option("--level", level, "Only red alarms, or yellow and red (default)")
        ->type_name("red|yellow")
        ->check(CLI::IsMember({"red", "yellow"}));
    for (CLI::App* q : {seriesCmd, alarmsCmd}) {
        q->add_option("--from", from,
                      "From this time on: 2026-03-14T10:00:00Z, 2026-03-14 "
                      "or Unix seconds")
            ->type_name("T");
        q->add_option("--to", to, "Up to this time (inclusive)")->type_name("T");
        q->add_option("--station", seriesStation, "Only frames this station received")
            ->type_name("CALL");
    }
    seriesCmd->add_option("NAME", query.names,
                          "Channel names (PCU_BAT_V), channel numbers (2001) or beacon fields "
                          "(battery_voltage)")
        ->required()
        ->type_name("");

    LiveSettings live;
    std::string liveArchive;
    std::vector<std::string> liveExports;
    CLI::App* liveCmd = app.add_subcommand(
        "live", "Decode a TNC's KISS stream as it comes (TCP HOST:PORT or a serial DEVICE): every "
                "byte goes to a capture STATION-YYYYMMDD-HHMMSS.kss, decoded as it grows");
    liveCmd->add_option("SOURCE", live.endpoint, "HOST:PORT of a KISS server, or a serial device")
        ->required()
        ->type_name("");
    liveCmd->add_option("--baud", live.baud, "Serial speed, a standard one (default: 9600)")
        ->type_name("N");
    liveCmd
        ->add_option("--station", live.station,
                     "The station's call sign, first part of the capture's name (default: "
                     "$NOVARIK_STATION, else station.conf's station, else the host name)")
        ->type_name("CALL");
    liveCmd->add_option("--capture-dir", live.captureDir,
                        "Folder of the captures and their outputs (default: the current one)")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    liveCmd->add_option("--quiet-minutes", live.quietMinutes,
                        "A new capture starts after this long without a byte (default: 20; and "
                        "at midnight UTC)")
        ->type_name("M")
        ->check(CLI::Range(1u, 24u * 60u));
    liveCmd->add_option("--reconnect-after", live.silenceSeconds,
                        "Take a connection that brings nothing for this many seconds as dead "
                        "(default: 0, never; TCP keepalive notices a vanished TNC by itself)")
        ->type_name("S");
    liveCmd->add_flag("--no-tlm", live.decode.noTlm, "Write no telemetry log (.tlm)");
    liveCmd->add_flag("--upload", live.upload,
                      "Send each frame to the station's servers once it is in the archive "
                      "(with --archive; settings from ~/.config/novarik/station.conf, as for "
                      "upload)");
    liveCmd->add_option("--export", liveExports, "Also write csv and/or jsonl, as for a log")
        ->type_name("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    AddArchiveOption(*liveCmd, liveArchive);
    liveCmd->add_option("--limits", liveLimitsFile, "Judge every value against the limits of FILE")
        ->type_name("FILE");
    liveCmd
        ->add_option("--on-alarm", onAlarm,
                     "Run PROGRAM (never through a shell) when an alarm is raised or cleared, "
                     "with the event, name, level, value, unit, limit and time as its "
                     "arguments and in NOVARIK_ALARM_* variables")
        ->type_name("PROGRAM");

    ServeSettings serve;
    std::string serveTokenFile, serveLimitsFile, servePublicUrl;
    CLI::App* serveCmd = app.add_subcommand(
        "serve", "Serve the archive as a web dashboard and a JSON API, read-only");
    AddArchiveOption(*serveCmd, serve.archive);
    serveCmd
        ->add_option("--listen", serve.listen,
                     "Address and port (default 127.0.0.1:8080; beyond the loopback only with "
                     "--token-file)")
        ->type_name("HOST:PORT");
    serveCmd
        ->add_option("--token-file", serveTokenFile,
                     "Ask every request for the token on the first line of FILE (readable by "
                     "its owner only): a bearer token, or the cookie of the one-time link "
                     "printed at start")
        ->type_name("FILE");
    serveCmd
        ->add_option("--public-url", servePublicUrl,
                     "Where viewers reach the dashboard when not at --listen (a proxy, a "
                     "name): the one-time links name it, and requests naming its host are "
                     "answered")
        ->type_name("URL");
    serveCmd
        ->add_option("--limits", serveLimitsFile,
                     "Judge the values by the limits of FILE (default: the archive's own)")
        ->type_name("FILE");

    UploadSettings upload;
    std::string uploadFrom, uploadTo, uploadStation, uploadLocator;
    std::vector<std::string> uploadServers;
    CLI::App* uploadCmd = app.add_subcommand(
        "upload",
        "Share the station's frames with the satellite networks' servers (SiDS, as "
        "SatNOGS DB takes them): each frame once per server, kept waiting until the "
        "server took it");
    AddArchiveOption(*uploadCmd, upload.archive);
    uploadCmd
        ->add_option("--station", uploadStation,
                     "The archive's station whose frames are sent (default: "
                     "$NOVARIK_STATION, else station.conf's station, else the host name)")
        ->type_name("CALL");
    std::string source, latitude, longitude, noradId;
    uploadCmd->add_option("--source", source, "The call sign sent (default: the station's)")
        ->type_name("CALL");
    uploadCmd
        ->add_option("--latitude", latitude,
                     "The station's latitude, decimal degrees, "
                     "north positive")
        ->type_name("DEG");
    uploadCmd
        ->add_option("--longitude", longitude,
                     "The station's longitude, decimal degrees, "
                     "east positive")
        ->type_name("DEG");
    uploadCmd
        ->add_option("--locator", uploadLocator,
                     "The station's Maidenhead grid square, for latitude and longitude")
        ->type_name("GRID");
    uploadCmd->add_option("--norad-id", noradId, "The satellite's NORAD catalogue number")
        ->type_name("N");
    uploadCmd
        ->add_option("--server", uploadServers,
                     "A server's URL (repeatable; each keeps its own outbox), such as "
                     "https://db.satnogs.org/api/telemetry/")
        ->type_name("URL")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    uploadCmd->add_flag("--dry-run", upload.dryRun, "Print the requests and send nothing");
    uploadCmd->add_flag("--resend", upload.resend,
                        "Send the frames of the span again, those sent and refused too");
    uploadCmd->add_flag("--status", upload.status,
                        "Show each server's outbox: waiting, sent, refused, the oldest waiting "
                        "frame and the last error");
    uploadCmd->add_flag("--show-settings", upload.showSettings, "Print what would be sent");
    uploadCmd
        ->add_option("--forget", upload.forget,
                     "Forget the station's outbox of a server (waiting, sent and refused); "
                     "refused while an upload sends to it")
        ->type_name("URL");
    uploadCmd->add_option("--from", uploadFrom, "Frames from this time on")->type_name("T");
    uploadCmd->add_option("--to", uploadTo, "Frames up to this time (inclusive)")->type_name("T");
    uploadCmd
        ->add_option("--give-up-after", upload.giveUpAfter,
                     "Leave a server that took nothing for S seconds to the next run (default "
                     "60)")
        ->type_name("S")
        ->check(CLI::Range(1u, 86400u));

    app.footer(
        "\nExamples:\n"
        "  novarik-cli pass1.kss\n"
        "      pass1.txt, pass1.tlm and pass1.bin beside it\n"
        "  novarik-cli --no-tlm logs/*.kss\n"
        "      every log of a folder, without telemetry logs\n"
        "  novarik-cli --date-format yyyy-mm-dd --decimal-separator . pass1.kss\n"
        "      ISO dates and a decimal point, whatever the locale\n"
        "  novarik-cli --export csv --export jsonl pass1.kss\n"
        "      the pass as CSV and JSON Lines too\n"
        "  novarik-cli --archive ~/novarik.sqlite pass1.kss\n"
        "      decode and store in one step\n"
        "  novarik-cli import --station DL0ABC logs/*.kss\n"
        "      store a station's logs\n"
        "  novarik-cli series --from 2026-03-01 battery_voltage TMP_BAT --format csv\n"
        "      two series since March as CSV\n"
        "  novarik-cli --limits my-limits.txt --fail-on red pass1.kss\n"
        "      exit status 3 when a value of the pass went red\n"
        "  novarik-cli live --station DL0ABC --capture-dir ~/captures localhost:8001\n"
        "      decode a software modem's KISS port as it comes\n"
        "\nOne summary line per log goes to standard output, errors to standard error.\n"
        "\nExit status:\n"
        "  0      every log was decoded (and stored)\n"
        "  1      a log was refused, an output could not be written in full, the archive "
        "failed, or standard output could not be written\n"
        "  2      the command line is wrong\n"
        "  3      with --fail-on, a value reached that level (and nothing failed)\n"
        "  128+N  stopped by signal N (SIGINT, SIGTERM, SIGHUP) after the current frame, with "
        "everything decoded so far in the files (a log being stored is not stored)");

    try {
        app.parse(argc, argv);
        if (app.get_subcommands().empty() && logs.empty())
            throw CLI::RequiredError("LOG");
        if (app.count("--date-format") > 0) {
            if (std::string problem = novarik::DateFormatProblem(dateFormat, format.date);
                !problem.empty())
                throw CLI::ValidationError("--date-format", problem);
        }
        if (app.count("--decimal-separator") > 0) {
            if (std::string problem = novarik::SeparatorProblem(decimalSeparator, true);
                !problem.empty())
                throw CLI::ValidationError("--decimal-separator", problem);
            format.decimalSeparator = decimalSeparator[0];
        }
        if (decode.exportOnly && exports.empty())
            throw CLI::ValidationError("--export-only", "needs --export csv or --export jsonl");
        // An option given an empty value is a mistake, not a wish for the default.
        for (CLI::App* a : {&app, importCmd, channelsCmd, seriesCmd, passesCmd, alarmsCmd,
                            relevelCmd, liveCmd, uploadCmd, serveCmd})
            for (const char* name :
                 {"--archive", "--station", "--from", "--to", "--capture-dir", "--limits",
                  "--on-alarm", "--source", "--latitude", "--longitude", "--locator", "--norad-id",
                  "--listen", "--token-file", "--public-url"})
                if (a->get_option_no_throw(name) != nullptr && a->count(name) > 0 &&
                    a->get_option(name)->as<std::string>().empty())
                    throw CLI::ValidationError(name,
                                               "is empty; leave the option out for its "
                                               "default");
        if (*liveCmd) live.station = ChooseStation(live.station, liveCmd->count("--station") > 0);
        if (*importCmd)
            import.station = ChooseStation(import.station, importCmd->count("--station") > 0);
        if (app.get_subcommands().empty() && !decodeArchive.empty())
            station = ChooseStation(station, app.count("--station") > 0);
        else if (app.count("--station") > 0)
            station = ChooseStation(station, true);
        if (*uploadCmd) {
            upload.call = ChooseStation(uploadStation, uploadCmd->count("--station") > 0);
            upload.from = TimeOption("--from", uploadFrom);
            upload.to = TimeOption("--to", uploadTo);
            if (upload.from && upload.to && *upload.from > *upload.to)
                throw CLI::ValidationError("--from",
                                           "'" + uploadFrom + "' is after --to '" + uploadTo + "'");
            const std::pair<const char*, const std::string*> given[] = {{"source", &source},
                                                                        {"latitude", &latitude},
                                                                        {"longitude", &longitude},
                                                                        {"locator", &uploadLocator},
                                                                        {"norad-id", &noradId}};
            try {
                for (const auto& [name, value] : given)
                    if (!value->empty()) novarik::SetStationSetting(upload.given, name, *value);
                if (upload.forget && novarik::HasUserInfo(*upload.forget))
                    throw CLI::ValidationError(
                        "--forget", "give the server's URL without its user and password (" +
                                        novarik::ShownServer(*upload.forget) + ")");
                for (const std::string& s : uploadServers) {
                    // A command line is seen by every user of the machine (ps).
                    if (novarik::HasUserInfo(s))
                        throw CLI::ValidationError(
                            "--server", "'" + novarik::ShownServer(s) +
                                            "' with a user or password: the command line is "
                                            "seen by every user of this machine; put it in " +
                                            novarik::StationSettingsPath() +
                                            " (readable by you only)");
                    novarik::SetStationSetting(upload.given, "server", s);
                }
            } catch (const novarik::SettingsError& e) {
                throw CLI::ValidationError("upload", e.what());
            }
        }
        if (*seriesCmd || *alarmsCmd) {
            query.from = TimeOption("--from", from);
            query.to = TimeOption("--to", to);
            if (query.from && query.to && *query.from > *query.to)
                throw CLI::ValidationError("--from", "'" + from + "' is after --to '" + to + "'");
            if (!seriesStation.empty()) {
                if (std::string problem = novarik::StationProblem(seriesStation); !problem.empty())
                    throw CLI::ValidationError("--station", problem);
                query.station = novarik::StationCall(seriesStation);
            }
        }
    } catch (const CLI::ParseError& e) {
        return HelpExit(app, e);
    }

    Console console(TakeStopSignals());

    // A limits file that does not parse stops everything before anything is decoded.
    novarik::Limits limits;
    const bool decodes = *liveCmd || app.get_subcommands().empty();
    if (decodes) {
        const std::string& file = *liveCmd ? liveLimitsFile : limitsFile;
        try {
            limits =
                novarik::LoadLimits(file.empty() ? std::nullopt : std::optional<std::string>(file));
        } catch (const novarik::LimitsError& e) {
            console.Err(e.what());
            return console.Finish(kExitFailed);
        }
    }
    if (*liveCmd) {
        console.NeverBlock();
        live.decode.limits = &limits;
        if (!liveLimitsFile.empty()) live.decode.limitsFile = liveLimitsFile;
        if (!onAlarm.empty()) live.onAlarm = {onAlarm};
        live.decode.format = format;
        live.decode.exports = Unique(liveExports);
        if (!liveArchive.empty()) live.decode.archive = liveArchive;
        return LiveCommand(console, live);
    }
    if (*uploadCmd) {
        if (upload.archive.empty()) upload.archive = novarik::DefaultArchivePath();
        return UploadCommand(console, upload);
    }
    if (*serveCmd) {
        if (serve.archive.empty()) serve.archive = novarik::DefaultArchivePath();
        if (!serveTokenFile.empty()) serve.tokenFile = serveTokenFile;
        if (!serveLimitsFile.empty()) serve.limitsFile = serveLimitsFile;
        if (!servePublicUrl.empty()) serve.publicUrl = servePublicUrl;
        return StartServer(console, serve);
    }
    if (*importCmd) {
        if (!importLimitsFile.empty()) import.limitsFile = importLimitsFile;
        import.defaultArchive = import.archive.empty();
        if (import.archive.empty()) import.archive = novarik::DefaultArchivePath();
        return ImportCommand(console, import, importLogs);
    }
    if (query.archive.empty()) query.archive = novarik::DefaultArchivePath();
    query.format = ToQueryFormat(queryFormat);
    if (*channelsCmd) return ChannelsCommand(console, query);
    if (*seriesCmd) return SeriesCommand(console, query);
    if (*passesCmd) return PassesCommand(console, query);
    if (!queryLimitsFile.empty()) query.limitsFile = queryLimitsFile;
    if (*alarmsCmd) {
        query.least = level == "red" ? novarik::Level::Red : novarik::Level::Yellow;
        return AlarmsCommand(console, query);
    }
    if (*relevelCmd) return RelevelCommand(console, query);

    decode.format = format;
    decode.limits = &limits;
    if (!limitsFile.empty()) decode.limitsFile = limitsFile;
    if (!failOn.empty())
        decode.failOn = failOn == "red" ? novarik::Level::Red : novarik::Level::Yellow;
    decode.exports = Unique(exports);
    if (!decodeArchive.empty()) decode.archive = decodeArchive;
    decode.station = station;
    return DecodeCommand(console, decode, logs);
}
