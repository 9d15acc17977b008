// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "cli/query_output.hpp"
#include "export/alarm_export.hpp"
#include "export/pass_export.hpp"
#include "formatting/output_format.hpp"
#include "limits/limit_checker.hpp"
#include "limits/limits.hpp"
#include "run/decode_run.hpp"
#include "upload/station.hpp"

namespace novarik::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitAlarm = 3;  // --fail-on: a value reached that level

// What every command shares: the stop signals (blocked by main and taken here), and the
// lines on stdout and stderr, which several threads may write.
// Blocks the signals that stop a run (taken by Console), and ignores SIGPIPE.
sigset_t TakeStopSignals();

class Console {
  public:
    explicit Console(const sigset_t& stopSignals) : stopSignals_(stopSignals) {}
    const sigset_t& StopSignals() const { return stopSignals_; }

    void Out(const std::string& line);
    void Err(const std::string& line);  // "novarik-cli: " is put in front
    // A live session's lines must never hold up decoding or stopping: from now on a line that
    // standard output (or error) cannot take at once is left out, and that is said once; a
    // closed output is no longer written.
    void NeverBlock();
    // A write to standard output that failed elsewhere (a query's rows), with its errno.
    void NoteStdoutError(int error);
    // Waits up to `ms` for a stop signal; returns it, or 0.
    int WaitForStop(int ms);
    // The stop signal taken so far, 0 if none; takes a pending one without waiting.
    int PollStop();
    int StopSignal() const { return stopSignal_; }
    // The exit status for `status` once stdout and stderr are flushed: a signal wins, a lost
    // line makes a success a failure.
    int Finish(int status);

  private:
    // The state of a stream written without blocking.
    struct Stream {
        int fd;
        std::uint64_t leftOut = 0;  // lines left out since the last one that went through
        bool told = false;          // that lines are left out has been said
        bool closed = false;        // EPIPE: nobody reads it any more
    };
    // Writes text if the stream can take it now; false if it was left out.
    bool WriteNow(Stream& stream, const std::string& text);

    sigset_t stopSignals_;
    std::mutex mutex_;
    int stopSignal_ = 0;
    int stdoutError_ = 0;
    bool neverBlock_ = false;
    Stream out_{1}, err_{2};
};

struct DecodeSettings {
    bool noTlm = false;
    OutputFormat format;
    std::vector<std::string> exports;  // "csv", "jsonl", each once
    bool exportOnly = false;
    std::optional<std::string> archive;  // also store each log there
    std::string station;
    unsigned jobs = 1;  // logs decoded at once
    const Limits* limits = nullptr;  // every value judged against them
    std::optional<std::string> limitsFile;  // --limits, which an archive takes too
    std::optional<Level> failOn;     // the level that makes the exit status kExitAlarm
};
int DecodeCommand(Console& console, const DecodeSettings& settings,
                  const std::vector<std::string>& logs);

// A run's consumers, kept alive for the run.
struct RunConsumers {
    std::unique_ptr<LimitChecker> checker;
    std::vector<std::unique_ptr<PassExport>> exports;
    std::vector<std::unique_ptr<AlarmExport>> alarms;
};
// A run's options for these settings: the text outputs unless --export-only, the limits'
// checker, and the exports of each format asked for (the pass's and its alarms).
RunOptions DecodeRunOptions(const DecodeSettings& settings, RunConsumers& consumers);
// "N beacon frames, M telemetry lines, K dump bytes", and with limits ", R red, Y yellow
// alarms".
std::string CountsText(const RunResult& summary, const LimitChecker* checker = nullptr);
// ", R red, Y yellow alarms", or nothing without limits.
std::string AlarmsText(const LimitChecker* checker);
// What a user should hear of a log that decoded without a problem: no frame in it at all, or
// its last frame cut short.
std::vector<std::string> LogNotices(const std::string& log, const RunResult& summary);

struct ImportSettings {
    std::string archive;
    bool defaultArchive = false;  // the default location, whose missing folders are made
    std::string station;
    unsigned jobs = 1;
    std::optional<std::string> limitsFile;  // the limits to judge by, else the archive's own
    bool upload = false;  // then send the station's waiting frames (station.conf's settings)
};
int ImportCommand(Console& console, const ImportSettings& settings,
                  const std::vector<std::string>& logs);

struct QuerySettings {
    std::string archive;
    QueryFormat format = QueryFormat::Table;
    std::vector<std::string> names;  // series
    std::optional<std::uint32_t> from, to;
    std::optional<std::string> station;
    std::optional<std::string> limitsFile;  // alarms, relevel
    Level least = Level::Yellow;            // alarms
};
int ChannelsCommand(Console& console, const QuerySettings& settings);
int SeriesCommand(Console& console, const QuerySettings& settings);
int PassesCommand(Console& console, const QuerySettings& settings);
int AlarmsCommand(Console& console, const QuerySettings& settings);
int RelevelCommand(Console& console, const QuerySettings& settings);

// Before an import: the archive judges new values by the limits of --limits (judging its stored
// values anew when they differ), else by its own, else by the user's or the shipped ones. False,
// said, when they cannot be used. `loaded`: the limits the command read already (of `file`, or
// the user's or shipped ones), so that no command reads its limits twice.
bool UseArchiveLimits(Console& console, ArchiveStore& store, const std::optional<std::string>& file,
                      const Limits* loaded = nullptr);

}  // namespace novarik::cli

namespace novarik::cli {

struct LiveSettings {
    std::string endpoint;  // HOST:PORT or a serial device
    unsigned baud = 9600;
    std::string station;
    std::string captureDir = ".";
    unsigned quietMinutes = 20;
    unsigned silenceSeconds = 0;  // reconnect after this long without a byte (0: never)
    DecodeSettings decode;        // text outputs, exports and archive of each capture
    std::vector<std::string> onAlarm;  // a program and its first arguments, run at each alarm
    bool upload = false;               // send the frames as they reach the archive
    std::optional<std::string> mqtt;   // the broker's URL, to publish what is decoded
    std::optional<std::string> mqttPasswordFile;
};
int LiveCommand(Console& console, const LiveSettings& settings);

struct UploadSettings {
    std::string archive;
    std::string call;       // the archive's station whose frames are shared
    bool callFromHostName = false;  // no station named anywhere: --status looks at every one
    StationSettings given;  // from the command line, over the settings file
    bool dryRun = false, resend = false, status = false, showSettings = false;
    std::optional<std::string> forget;  // a server whose outbox the station forgets
    std::optional<std::uint32_t> from, to;
    double giveUpAfter = 60;  // seconds without progress
};
int UploadCommand(Console& console, const UploadSettings& settings);

struct ServeSettings {
    std::string archive;
    std::string listen = "127.0.0.1:8080";
    std::optional<std::string> tokenFile, limitsFile, publicUrl;
};
int ServeCommand(Console& console, const ServeSettings& settings);
// The web server is a program of its own (novarik-serve, beside this one or in
// ../libexec/novarik), so that a decode does not load what HTTP brings: replaces this process
// with it, or says why it cannot and returns the exit status.
int StartServer(Console& console, const ServeSettings& settings);
// Its arguments, and theirs back: false, with the reason, for any it does not know.
std::vector<std::string> ServerArguments(const ServeSettings& settings);
bool ParseServerArguments(const std::vector<std::string>& args, ServeSettings& settings,
                          std::string& error);
// The station's settings: the settings file's under those given, the call sign sent being the
// station's unless given. None, said, when the file cannot be used.
std::optional<StationSettings> StationOf(Console& console, const StationSettings& given,
                                         const std::string& call);
// Sends the frames waiting for each of the station's servers and says what became of them;
// the exit status: kExitFailed when frames are left waiting.
int SendWaiting(Console& console, ArchiveStore& store, const StationSettings& station,
                const UploadSettings& settings);

}  // namespace novarik::cli
