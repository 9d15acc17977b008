// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli: decodes NOVARIK-1B KISS logs without a window, with the same outputs; stores
// them in the mission archive and answers questions over it.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/help_format.hpp"
#include "formatting/output_format.hpp"

namespace {

using namespace novarik::cli;

// What a help or version text could not be written, as for any other output.
int HelpExit(CLI::App& app, const CLI::ParseError& e) {
    // For help and version, which arrive as exceptions too, exit prints the text and gives 0; for
    // a real mistake it prints the message and gives the library's own code.
    const int code = app.exit(e);
    // Output is buffered, so a full disk or closed pipe may show only at the flush; ferror catches
    // a write that failed earlier.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "novarik-cli: write error on standard output: %s\n",
                     std::strerror(error));
        return kExitFailed;
    }
    // The library has many codes, such as 106 for a missing required option; all but 0 become the
    // one usage status the footer promises.
    return code == 0 ? kExitOk : kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // A program starts in the "C" locale. This takes the user's from the environment and has to
    // come before SystemOutputFormat is called.
    std::setlocale(LC_ALL, "");
    TopLevel top{novarik::SystemOutputFormat()};

    CLI::App app{
        "Decodes NOVARIK-1B KISS logs (.kss). For each LOG it writes, beside the log and named "
        "after it up to the first \".\" of its file name:\n"
        "  NAME.txt  the beacon report, one entry per beacon frame\n"
        "  NAME.tlm  the telemetry log, one line per record or channel sample (not with --no-tlm)\n"
        "  NAME.bin  the raw telemetry data frames\n"
        "Earlier outputs of the same name are replaced.\n"
        "The subcommands keep every pass in an archive and answer questions over it.",
        "novarik-cli"};
    // Set before any subcommand is added, because a new subcommand copies its parent's formatter;
    // added earlier, it would show the library's own layout.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", std::string("novarik-cli ") + NOVARIK_VERSION);
    // None or one: without a subcommand the logs are simply decoded.
    app.require_subcommand(0, 1);

    // Owns the objects whose members the options write to, so it must live through parsing and the
    // final Run.
    std::vector<std::unique_ptr<Subcommand>> commands;
    for (auto add : {AddImport, AddChannels, AddSeries, AddPasses, AddAlarms, AddRelevel, AddLive,
                     AddServe, AddUpload})
        commands.push_back(add(app));
    const std::unique_ptr<Subcommand> decode = AddDecode(app, top);

    // Set after the subcommands exist: they copy the footer when they are created, so these
    // examples appear only in the main help.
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

    // Stays the choice unless a subcommand was parsed below.
    Subcommand* chosen = decode.get();
    try {
        app.parse(argc, argv);
        // An App tests true when it was named on the command line, and at most one can be.
        for (const auto& c : commands)
            if (*c->app) chosen = c.get();
        // An option given an empty value is a mistake, not a wish for the default.
        for (CLI::App* a : {&app, chosen->app})
            for (const CLI::Option* option : a->get_options())
                if (option->get_type_name() != "" && !option->get_lnames().empty() &&
                    option->count() > 0 && option->as<std::string>().empty())
                    throw CLI::ValidationError(option->get_name(),
                                               "is empty; leave the option out for its "
                                               "default");
        // Inside the try block, so a ParseError thrown by a command's own check is reported like
        // any other mistake on the command line.
        chosen->Check();
    } catch (const CLI::ParseError& e) {
        return HelpExit(app, e);
    }

    // Made only once the command line is accepted; help, version and usage errors have already
    // returned through HelpExit.
    Console console(TakeStopSignals());
    return chosen->Run(console, top);
}
