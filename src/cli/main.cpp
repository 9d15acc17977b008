// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli: decodes NOVARIK-1B KISS logs without a window, with the same outputs; stores
// them in the mission archive and answers questions over it.

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sstream>
#include <string_view>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/help_format.hpp"
#include "formatting/output_format.hpp"
#include "formatting/shown_text.hpp"

namespace {

using namespace novarik::cli;

// What a help or version text could not be written, as for any other output.
int HelpExit(CLI::App& app, const CLI::ParseError& e) {
    // An error quotes what it was given (a value of station.conf too): shown escaped.
    std::ostringstream said;
    // Help and version text goes to standard output, an error's text into `said`. The code is 0
    // for the first two.
    const int code = app.exit(e, std::cout, said);
    // Flushed before stdout is checked, so that a failure to write this text shows in the check
    // below.
    std::cout.flush();
    if (!said.str().empty()) std::fputs(novarik::ShownText(said.str(), true).c_str(), stderr);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        // The stream may still be marked as failed from an earlier write while errno is 0; EIO
        // then stands for the lost reason.
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "novarik-cli: write error on standard output: %s\n",
                     std::strerror(error));
        return kExitFailed;
    }
    // CLI11 has a code for each kind of error; all but 0 become the one status for a wrong command
    // line.
    return code == 0 ? kExitOk : kExitUsage;
}

// The edits (a letter added, dropped or changed) between two short words.
std::size_t Edits(std::string_view a, std::string_view b) {
    // Row j holds the edits between the letters of `a` taken so far and the first j letters of
    // `b`, so one row is enough. For "lve" and "live" it goes from 0 1 2 3 4 to 1 0 1 2 3, then 2
    // 1 1 1 2, then 3 2 2 2 1: the last number, 1, is the missing letter.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // The cheapest of three: drop a letter of `a`, add one of `b`, or go on from the
            // diagonal, which costs nothing when the letters are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// A first LOG that is no file but nearly a subcommand's name is a misspelt subcommand: taken
// as a log, the logs after it would be decoded and their outputs replaced.
void RefuseMisspeltSubcommand(const CLI::App& app,
                              const std::vector<std::unique_ptr<Subcommand>>& commands) {
    const CLI::Option* logs = app.get_option_no_throw("LOG");
    if (logs == nullptr || logs->count() == 0) return;
    const std::string word = logs->results().front();
    struct stat st {};
    // Words of one or two letters are too close to too many names. A slash or a dot speaks for a
    // path, and whatever exists under that name is taken as the log it is.
    if (word.size() < 3 || word.find_first_of("/.") != std::string::npos ||
        ::stat(word.c_str(), &st) == 0)
        return;
    for (const auto& c : commands) {
        const std::string& name = c->app->get_name();
        // Two edits also cover swapped letters: "improt" is two changes away from "import". The
        // exception is caught in main() and ends with the usage status.
        if (Edits(word, name) <= 2)
            throw CLI::ValidationError("LOG", "'" + novarik::ShownText(word) +
                                                  "' is no file; did you mean the subcommand " +
                                                  name + "?");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Before SystemOutputFormat() on the next line, so that the user's locale is in force when the
    // format is chosen.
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
    // Set before the subcommands are added, since CLI11 hands a new subcommand the formatter its
    // parent has at that moment.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("--version", std::string("novarik-cli ") + NOVARIK_VERSION);
    // None is allowed, as plain logs are decoded without a subcommand; two at once are refused.
    app.require_subcommand(0, 1);

    std::vector<std::unique_ptr<Subcommand>> commands;
    for (auto add : {AddImport, AddChannels, AddSeries, AddPasses, AddAlarms, AddRelevel, AddLive,
                     AddServe, AddUpload})
        commands.push_back(add(app));
    // Kept apart from `commands`: it is what runs when no subcommand was named, and its name must
    // not take part in the search for misspelt ones.
    const std::unique_ptr<Subcommand> decode = AddDecode(app, top);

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

    Subcommand* chosen = decode.get();
    try {
        app.parse(argc, argv);
        for (const auto& c : commands)
            if (*c->app) chosen = c.get();
        // Only without a subcommand can the first LOG be a misspelt one.
        if (chosen == decode.get()) RefuseMisspeltSubcommand(app, commands);
        // An option given an empty value is a mistake, not a wish for the default.
        for (CLI::App* a : {&app, chosen->app})
            for (const CLI::Option* option : a->get_options())
                if (option->get_type_name() != "" && !option->get_lnames().empty() &&
                    option->count() > 0 && option->as<std::string>().empty())
                    throw CLI::ValidationError(option->get_name(),
                                               "is empty; leave the option out for its "
                                               "default");
        // Inside the try block, so a CLI11 error thrown by the check is reported like one from
        // parsing.
        chosen->Check();
    } catch (const CLI::ExtrasError& e) {
        // CLI11 names them last first; said here in the command line's order.
        std::vector<std::string> extras = app.remaining(true), ordered;
        // Goes through the arguments as typed and takes each one that is among the extras. It is
        // erased once matched, so an argument given twice is listed twice, each at its own place.
        for (int i = 1; i < argc; ++i)
            if (const auto at = std::find(extras.begin(), extras.end(), argv[i]);
                at != extras.end()) {
                ordered.push_back(novarik::ShownText(*at));
                extras.erase(at);
            }
        std::string said = ordered.size() > 1 ? "The following arguments were not expected:"
                                              : "The following argument was not expected:";
        for (const std::string& a : ordered) said += " " + a;
        std::fprintf(stderr, "%s\nRun with --help for more information.\n", said.c_str());
        return kExitUsage;
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here too, as CLI11 throws for them. The handler for extras
        // has to stand above, because its type derives from this one.
        return HelpExit(app, e);
    }

    // The stop signals are taken over after parsing; until then, and for a help text, they end the
    // program in the usual way.
    Console console(TakeStopSignals());
    return chosen->Run(console, top);
}
