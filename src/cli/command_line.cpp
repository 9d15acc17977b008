// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_line.hpp"

#include <algorithm>

#include "archive/archive.hpp"
#include "formatting/date_text.hpp"
#include "run/decode_run.hpp"
#include "session/station_session.hpp"

namespace novarik::cli {

// Registers the command-line options that several subcommands share and turns their texts into
// checked values. The registering functions bind each option to a variable of the caller, which
// CLI11 fills during the parse, so that variable must stay at its address until then. The other
// functions work on those texts after the parse: a wrong time or station is thrown as
// CLI::ValidationError, while limits that cannot be loaded are reported on the console and give
// false.
void AddArchiveOption(CLI::App& app, std::string& archive) {
    app.add_option(
           "--archive", archive,
           "The archive: an SQLite file, or a PostgreSQL server as postgresql://USER@HOST/DB "
           "(password from ~/.pgpass or PGPASSWORD) (default: " +
               DefaultArchivePath() + ")")
        ->type_name("PATH|URI");
}

void AddFormatOption(CLI::App& app, std::string& format) {
    app.add_option("--format", format, "table (aligned columns), csv or jsonl (default: table)")
        ->type_name("table|csv|jsonl")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}));
}

void AddStationOption(CLI::App& app, std::string& station, const std::string& what) {
    app.add_option("--station", station,
                   what +
                       " (default: $NOVARIK_STATION, else station.conf's station, else the "
                       "host name)")
        ->type_name("CALL");
}

void AddLimitsOption(CLI::App& app, std::string& file, const std::string& what) {
    app.add_option("--limits", file, what)->type_name("FILE");
}

void AddExportOption(CLI::App& app, std::vector<std::string>& exports, const std::string& what) {
    // A vector option of CLI11 takes every value that follows it; without allow_extra_args(false),
    // "--export csv a.log" would take a.log as a format too. TakeAll keeps the values of a
    // repeated option.
    app.add_option("--export", exports, what)
        ->type_name("csv|jsonl")
        ->check(CLI::IsMember({"csv", "jsonl"}))
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void AddJobsOption(CLI::App& app, unsigned& jobs, const std::string& what) {
    // Set before the parse, so the value stands when -j is not given.
    jobs = UsableCores();
    app.add_option("-j,--jobs", jobs, what)->type_name("N")->check(CLI::Range(1u, 256u));
}

QueryFormat ToQueryFormat(const std::string& f) {
    return f == "csv" ? QueryFormat::Csv : f == "jsonl" ? QueryFormat::Jsonl : QueryFormat::Table;
}

std::optional<std::uint32_t> TimeOption(const char* name, const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t t = 0;
    // A date as the end of a span is the whole of that day.
    if (!ParseTime(text, t, std::string_view(name) == "--to"))
        throw CLI::ValidationError(name, "'" + text +
                                             "' is not a time such as "
                                             "2026-03-14T10:00:00Z, 2026-03-14 or Unix seconds");
    return t;
}

std::string ChooseStation(const std::string& given, bool wasGiven) {
    // Asked apart from the text, so an empty --station "" is checked as given and does not fall
    // back to the default.
    if (wasGiven) {
        if (std::string problem = StationProblem(given); !problem.empty())
            throw CLI::ValidationError("--station", problem + "; give the station's call sign");
        return StationCall(given);
    }
    const StationChoice chosen = DefaultStationChoice();
    if (!chosen.problem.empty()) throw CLI::ValidationError("--station", chosen.problem);
    return chosen.call;
}

std::vector<std::string> Unique(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    // The values csv, jsonl, csv give csv, jsonl.
    for (const std::string& v : values)
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    return out;
}

bool LoadDecodeLimits(Console& console, const std::string& file, Limits& limits) {
    try {
        // When LoadLimits throws, the assignment does not happen and limits keeps what it held.
        limits = LoadLimits(Given(file));
        return true;
    } catch (const LimitsError& e) {
        console.Err(e.what());
        return false;
    }
}

}  // namespace novarik::cli
