// novarik-cli: decodes NOVARIK-1B KISS logs without a window, with the same outputs.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli_host.hpp"
#include "decoding/decode_run.hpp"
#include "decoding/output_set.hpp"
#include "export/pass_export.hpp"
#include "formatting/output_format.hpp"

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// The values in their first order, each once.
std::vector<std::string> Unique(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& v : values)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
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
        "Earlier outputs of the same name are replaced.",
        "novarik-cli"};
    bool noTlm = false;
    std::string dateFormat;
    std::string decimalSeparator;
    std::vector<std::string> logs;
    app.add_flag("--no-tlm", noTlm, "Write no telemetry log (.tlm)");
    app.add_option("--date-format", dateFormat,
                   "Date form: dd, mm and yyyy in any order joined by one separator, such as "
                   "dd.mm.yyyy, mm/dd/yyyy or yyyy-mm-dd (default: the locale's short date)")
        ->type_name("FORM");
    app.add_option("--decimal-separator", decimalSeparator,
                   "One character between whole and fraction (default: the locale's)")
        ->type_name("C");
    std::vector<std::string> exports;
    bool exportOnly = false;
    app.add_option("--export", exports,
                   "Also write the pass as data: csv gives NAME.beacons.csv and NAME.samples.csv, "
                   "jsonl the same as JSON Lines (repeatable)")
        ->type_name("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->take_last()
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--export-only", exportOnly,
                 "Write only the --export files, not the report, telemetry log and dump");
    app.add_option("LOG", logs, "KISS log files to decode")->required()->type_name("");
    app.set_version_flag("--version", std::string("novarik-cli ") + NOVARIK_VERSION);
    app.footer(
        "\nExamples:\n"
        "  novarik-cli pass1.kss                  pass1.txt, pass1.tlm and pass1.bin beside it\n"
        "  novarik-cli --no-tlm logs/*.kss          every log of a folder, without telemetry logs\n"
        "  novarik-cli --date-format yyyy-mm-dd --decimal-separator . pass1.kss\n"
        "  novarik-cli --export csv --export jsonl pass1.kss   the pass as CSV and JSON Lines too\n"
        "\nOne summary line per log goes to standard output, errors to standard error.\n"
        "Exit status: 0 every log was decoded, 1 a log was refused or an output could not be\n"
        "written in full, 2 the command line is wrong. SIGINT or SIGTERM stops after the current\n"
        "frame, with everything decoded so far in the files.");

    try {
        app.parse(argc, argv);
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
        if (exportOnly && exports.empty())
            throw CLI::ValidationError("--export-only", "needs --export csv or --export jsonl");
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    // Stop signals are taken between frames, so that a stopped run leaves whole files.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    novarik::ProgramState state;
    state.Format = format;
    novarik::CliHost host(!noTlm, ::isatty(STDERR_FILENO) == 1, stopSignals);
    int status = 0;
    int stdoutError = 0;
    // Logs that would write each other's files are refused before anything is written.
    // Each log's run gets consumers of its own.
    auto runOptions = [&](std::vector<std::unique_ptr<novarik::PassExport>>& owned) {
        novarik::RunOptions options;
        options.textOutputs = !exportOnly;
        owned.clear();
        for (const std::string& e : Unique(exports)) {
            owned.push_back(std::make_unique<novarik::PassExport>(
                e == "csv" ? novarik::ExportFormat::Csv : novarik::ExportFormat::Jsonl));
            options.sinks.push_back(owned.back().get());
        }
        return options;
    };
    std::vector<std::vector<std::string>> outputs;
    for (const std::string& log : logs) {
        std::vector<std::unique_ptr<novarik::PassExport>> owned;
        outputs.push_back(novarik::OutputPathsOf(log, !noTlm, runOptions(owned)));
    }
    const std::vector<std::string> conflicts = novarik::InvocationConflicts(logs, outputs);

    for (std::size_t i = 0; i < logs.size(); ++i) {
        const std::string& log = logs[i];
        if (host.PollStop()) break;
        if (!conflicts[i].empty()) {
            std::fprintf(stderr, "novarik-cli: %s: %s\n", log.c_str(), conflicts[i].c_str());
            status = kExitRefused;
            continue;
        }
        host.BeginLog(log);
        try {
            std::vector<std::unique_ptr<novarik::PassExport>> owned;
            const novarik::RunSummary s =
                novarik::DecodeLogFile(state, host, log, runOptions(owned));
            const novarik::RunState& run = state.Run;
            std::string files;
            if (!exportOnly)
                files = run.ReportPath + ", " +
                        (run.TelemetryLogPath.empty() ? "no telemetry log" : run.TelemetryLogPath) +
                        ", " + run.TelemetryDumpPath;
            for (const std::string& extra : s.extraOutputs)
                files += (files.empty() ? "" : ", ") + extra;
            std::printf("%s: %llu beacon frames, %llu telemetry lines, %llu dump bytes -> %s%s\n",
                        log.c_str(), static_cast<unsigned long long>(s.beaconFrames),
                        static_cast<unsigned long long>(s.telemetryLines),
                        static_cast<unsigned long long>(s.dumpBytes), files.c_str(),
                        s.stoppedEarly ? " (stopped)" : "");
            if (std::fflush(stdout) != 0 && stdoutError == 0) stdoutError = errno;
            for (const std::string& problem : s.problems) {
                std::fprintf(stderr, "novarik-cli: %s\n", problem.c_str());
                status = kExitRefused;
            }
        } catch (const novarik::SetupError& e) {
            std::fprintf(stderr, "novarik-cli: %s: %s\n", e.Path().c_str(), e.Reason().c_str());
            status = kExitRefused;
        }
    }
    // A signal that came while the last log ran, however short, still counts.
    host.PollStop();
    // Summaries that did not reach standard output are a failure, as for any tool.
    if ((std::fflush(stdout) != 0 && stdoutError == 0) ) stdoutError = errno;
    if (stdoutError != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "novarik-cli: write error on standard output: %s\n",
                     std::strerror(stdoutError != 0 ? stdoutError : EIO));
        if (status == 0) status = kExitRefused;
    }
    if (host.StopSignal() != 0) {
        std::fprintf(stderr, "novarik-cli: stopped by signal %d\n", host.StopSignal());
        status = 128 + host.StopSignal();
    }
    if ((std::fflush(stderr) != 0 || std::ferror(stderr)) && status == 0) status = kExitRefused;
    return status;
}
