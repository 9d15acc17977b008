// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli serve's options; the server itself is novarik-serve (serve_start.cpp).

#include "cli/command_line.hpp"

namespace novarik::cli {

namespace {

// Collects the options of the serve subcommand into a ServeSettings and passes it to StartServer.
// The constructor ties each option to a member, which the parse then fills, and Run completes the
// settings from those members. The optional ones are parsed as plain strings and become optional
// values through Given.
class Serve final : public Subcommand {
  public:
    explicit Serve(CLI::App& top)
        : Subcommand(top, "serve",
                     "Serve the archive as a web dashboard and a JSON API, read-only") {
        AddArchiveOption(*app, settings_.archive);
        app->add_option("--listen", settings_.listen,
                        "Address and port (default 127.0.0.1:8080; beyond the loopback only with "
                        "--token-file)")
            ->type_name("HOST:PORT");
        app->add_option("--token-file", tokenFile_,
                        "Ask every request for the token on the first line of FILE (readable by "
                        "its owner only): a bearer token, or the cookie of the one-time link "
                        "printed at start")
            ->type_name("FILE");
        app->add_option("--public-url", publicUrl_,
                        "Where viewers reach the dashboard when not at --listen (a proxy, a "
                        "name): the one-time links name it, and requests naming its host are "
                        "answered")
            ->type_name("URL");
        AddLimitsOption(*app, limitsFile_,
                        "Judge the values by the limits of FILE (default: the archive's own)");
    }
    int Run(Console& console, const TopLevel&) override {
        // ParseServerArguments refuses an empty archive, so the default has to be filled in before
        // the arguments are built.
        if (settings_.archive.empty()) settings_.archive = DefaultArchivePath();
        settings_.tokenFile = Given(tokenFile_);
        settings_.limitsFile = Given(limitsFile_);
        settings_.publicUrl = Given(publicUrl_);
        // This returns only when the server could not be started, since a successful start
        // replaces the process.
        return StartServer(console, settings_);
    }

  private:
    ServeSettings settings_;
    std::string tokenFile_, limitsFile_, publicUrl_;
};

}  // namespace

// The parser keeps references to the object's members, so the object must stay alive at least
// until parsing is over.
std::unique_ptr<Subcommand> AddServe(CLI::App& app) {
    return std::make_unique<Serve>(app);
}

}  // namespace novarik::cli
