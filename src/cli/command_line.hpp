// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// novarik-cli's subcommands: each registers its options beside its code (AddLive in
// live_command.cpp, AddUpload in upload_command.cpp, ...), makes settings of them once the
// command line is read, and runs. main only reads the command line and runs the one chosen.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "formatting/output_format.hpp"

namespace novarik::cli {

// What the top level's options give every subcommand.
struct TopLevel {
    OutputFormat format;
};

class Subcommand {
  public:
    // The top level's own (the decode), or a subcommand NAME of it.
    explicit Subcommand(CLI::App& top) : app(&top) {}
    Subcommand(CLI::App& top, const std::string& name, const std::string& about)
        : app(top.add_subcommand(name, about)) {}
    virtual ~Subcommand() = default;
    // After the parse, when chosen: the options' texts made settings; throws
    // CLI::ValidationError for one that is wrong.
    virtual void Check() {}
    virtual int Run(Console& console, const TopLevel& top) = 0;

    CLI::App* const app;  // its options
};

// The decode of the top level (the LOGs and their options; the format options set `top` as
// they are read), and each subcommand, in the order the help lists them.
std::unique_ptr<Subcommand> AddDecode(CLI::App& app, TopLevel& top);
std::unique_ptr<Subcommand> AddImport(CLI::App& app);
std::unique_ptr<Subcommand> AddChannels(CLI::App& app);
std::unique_ptr<Subcommand> AddSeries(CLI::App& app);
std::unique_ptr<Subcommand> AddPasses(CLI::App& app);
std::unique_ptr<Subcommand> AddAlarms(CLI::App& app);
std::unique_ptr<Subcommand> AddRelevel(CLI::App& app);
std::unique_ptr<Subcommand> AddLive(CLI::App& app);
std::unique_ptr<Subcommand> AddServe(CLI::App& app);
std::unique_ptr<Subcommand> AddUpload(CLI::App& app);

// Options and checks that several subcommands share.
void AddArchiveOption(CLI::App& app, std::string& archive);
void AddFormatOption(CLI::App& app, std::string& format);
void AddStationOption(CLI::App& app, std::string& station, const std::string& what);
void AddLimitsOption(CLI::App& app, std::string& file, const std::string& what);
void AddExportOption(CLI::App& app, std::vector<std::string>& exports, const std::string& what);
void AddJobsOption(CLI::App& app, unsigned& jobs, const std::string& what);
QueryFormat ToQueryFormat(const std::string& format);
// A time option's value, if given; a usage error if it is not a time.
std::optional<std::uint32_t> TimeOption(const char* name, const std::string& text);
// The station's call: as given (checked), else the one chosen by default (checked too), in
// upper case; a usage error naming what is wrong.
std::string ChooseStation(const std::string& given, bool wasGiven);
// The values in their first order, each once.
std::vector<std::string> Unique(const std::vector<std::string>& values);
// A file option's value, if given.
inline std::optional<std::string> Given(const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
}
// Reads the limits a decode judges by (of `file`, else the user's or the shipped ones); said
// and false when they cannot be used.
bool LoadDecodeLimits(Console& console, const std::string& file, Limits& limits);

}  // namespace novarik::cli
