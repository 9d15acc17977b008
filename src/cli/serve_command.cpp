// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli serve: the archive as the team's dashboard.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "archive/archive.hpp"
#include "cli/commands.hpp"
#include "files/user_files.hpp"
#include "query/query_rows.hpp"
#include "web/web_server.hpp"

namespace novarik::cli {

namespace {

// The token of a file that only its owner can read: its first line.
std::optional<std::string> ReadToken(const std::string& path, std::string& error) {
    std::optional<std::string> token = ReadSecretLine(path, error);
    if (token && token->size() < 16) {
        error = path + ": the token (its first line) is shorter than 16 characters";
        return std::nullopt;
    }
    return token;
}

}  // namespace

int ServeCommand(Console& console, const ServeSettings& settings) {
    // SIGUSR1 asks for a new one-time link; taken below, between looks for a stop.
    sigset_t newLink;
    sigemptyset(&newLink);
    sigaddset(&newLink, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &newLink, nullptr);
    ServeOptions options;
    std::string error;
    if (!ParseListen(settings.listen, options, error) ||
        (settings.publicUrl && !ParsePublicUrl(*settings.publicUrl, options, error))) {
        console.Err(error);
        return console.Finish(kExitUsage);
    }
    // A team's pages each hold a connection: as many descriptors as the system lets us have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (settings.tokenFile) {
        options.token = ReadToken(*settings.tokenFile, error);
        if (!options.token) {
            console.Err(error);
            return console.Finish(kExitFailed);
        }
    }
    Limits limits;
    std::string location;  // never with a password
    try {
        // The archive must be there and readable before anything listens.
        auto store = OpenArchive(settings.archive, ArchiveAccess::Read);
        limits = AlarmLimits(*store, settings.limitsFile);
        location = store->Location();
    } catch (const ArchiveError& e) {
        console.Err(e.what());
        return console.Finish(kExitFailed);
    }
    Dashboard dashboard(
        [archive = settings.archive] { return OpenArchive(archive, ArchiveAccess::Read); },
        std::move(limits));
    WebServer server(dashboard, options);
    if (!server.Bind(error)) {
        console.Err(error);
        return console.Finish(kExitFailed);
    }
    const std::string host =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    console.Out("serving " + location + " at http://" + host + ":" + std::to_string(server.Port()) +
                "/");
    for (const std::string& link : server.OneTimeLinks()) console.Out("one-time link: " + link);
    std::thread serving([&server] { server.Run(); });
    // The battery's whole span, which the page offers first, is ready before it is asked for.
    std::thread preparing([&dashboard] {
        dashboard.Prepare({"battery_voltage", "power_current"});
    });
    const timespec now{0, 0};
    while (console.WaitForStop(200) == 0) {
        if (sigtimedwait(&newLink, nullptr, &now) == SIGUSR1)
            for (const std::string& link : server.OneTimeLinks())
                console.Out("one-time link: " + link);
    }
    server.Stop();
    serving.join();
    preparing.join();
    return console.Finish(kExitOk);
}

}  // namespace novarik::cli
