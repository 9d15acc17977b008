// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-serve: the dashboard's web server, started by novarik-cli serve with its options
// checked already.

#include <clocale>
#include <string>
#include <vector>

#include "cli/commands.hpp"

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    using namespace novarik::cli;
    Console console(TakeStopSignals());
    ServeSettings settings;
    std::string error;
    if (!ParseServerArguments(std::vector<std::string>(argv + 1, argv + argc), settings, error)) {
        console.Err(error);
        return console.Finish(kExitUsage);
    }
    return ServeCommand(console, settings);
}
