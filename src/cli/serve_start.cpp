// SPDX-License-Identifier: GPL-3.0-or-later
// novarik-cli serve hands over to novarik-serve, which alone links the HTTP library (and the
// TLS it brings): every other run of novarik-cli starts without loading them.

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.hpp"

namespace novarik::cli {

namespace {

// Replaces the running command with the server program and carries the settings across as
// command-line arguments. StartServer looks for the program with ServerPath, builds the arguments
// with ServerArguments and calls execv. In the new process ParseServerArguments reads them back
// into a ServeSettings, so the two functions must agree on every option name.
constexpr char kServer[] = "novarik-serve";

// Where the server program is: beside this one (the build), else in ../libexec/novarik (an
// installation). Empty, with what was looked at, when neither has it.
std::string ServerPath(std::string& lookedAt) {
    // readlink adds no terminating zero, so the string below is built from the returned length.
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        lookedAt = std::string("/proc/self/exe: ") + std::strerror(errno);
        return {};
    }
    const std::string exe(self, static_cast<std::size_t>(n));
    const std::string dir = exe.substr(0, exe.rfind('/'));
    // For /opt/a/bin/novarik-cli this tries /opt/a/bin/novarik-serve, then
    // /opt/a/bin/../libexec/novarik/novarik-serve. The first one that may be executed wins.
    for (const std::string& path : {dir + "/" + kServer, dir + "/../libexec/novarik/" + kServer}) {
        if (::access(path.c_str(), X_OK) == 0) return path;
        lookedAt += (lookedAt.empty() ? "" : ", ") + path;
    }
    return {};
}

}  // namespace

// Emits strict name and value pairs, which the parser's steps of two rely on. An unset optional
// adds neither name nor value.
std::vector<std::string> ServerArguments(const ServeSettings& settings) {
    std::vector<std::string> args{"--archive", settings.archive, "--listen", settings.listen};
    if (settings.tokenFile) args.insert(args.end(), {"--token-file", *settings.tokenFile});
    if (settings.limitsFile) args.insert(args.end(), {"--limits", *settings.limitsFile});
    if (settings.publicUrl) args.insert(args.end(), {"--public-url", *settings.publicUrl});
    return args;
}

bool ParseServerArguments(const std::vector<std::string>& args, ServeSettings& settings,
                          std::string& error) {
    const std::string by = " (novarik-serve is started by novarik-cli serve)";
    // Names sit at even positions and values at odd ones. A name given twice keeps its last value.
    for (std::size_t i = 0; i < args.size(); i += 2) {
        const std::string& name = args[i];
        if (name != "--archive" && name != "--listen" && name != "--token-file" &&
            name != "--limits" && name != "--public-url") {
            error = "unknown argument '" + name + "'" + by;
            return false;
        }
        // An odd number of arguments leaves the last name without a value, and this test comes
        // before args[i + 1] is read.
        if (i + 1 >= args.size()) {
            error = name + " needs a value" + by;
            return false;
        }
        const std::string& value = args[i + 1];
        if (name == "--archive")
            settings.archive = value;
        else if (name == "--listen")
            settings.listen = value;
        else if (name == "--token-file")
            settings.tokenFile = value;
        else if (name == "--public-url")
            settings.publicUrl = value;
        else
            settings.limitsFile = value;
    }
    if (settings.archive.empty()) {
        error = "--archive is missing" + by;
        return false;
    }
    return true;
}

int StartServer(Console& console, const ServeSettings& settings) {
    std::string lookedAt;
    const std::string path = ServerPath(lookedAt);
    if (path.empty()) {
        console.Err("cannot serve: the server program is missing (looked at " + lookedAt + ")");
        return console.Finish(kExitFailed);
    }
    const std::vector<std::string> args = ServerArguments(settings);
    // The pointers lead into path and args, so both must stay unchanged until execv. It takes
    // non-const pointers but does not write through them, hence the casts.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv drops whatever stdio still has buffered, so earlier output is written out first.
    std::fflush(stdout);
    ::execv(path.c_str(), argv.data());
    // Reached only when execv failed, with its reason still in errno.
    console.Err("cannot serve: " + path + ": " + std::strerror(errno));
    return console.Finish(kExitFailed);
}

}  // namespace novarik::cli
