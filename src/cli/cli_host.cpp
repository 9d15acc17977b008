/*
 * Shows how far a decode has come as one line on stderr that is redrawn in place, and tells the
 * run whether to go on. BeginLog() sets the name and start time the bar uses, so it comes before
 * the run. ProcessPendingEvents() draws and then polls for a stop, and SetBusyPointer(false) wipes
 * what was drawn.
 */
#include "cli/cli_host.hpp"

#include <cstdio>
#include <ctime>

namespace novarik {

namespace {
// A bar for a log that is done in a moment only flickers.
constexpr auto kBarDelay = std::chrono::milliseconds(500);
constexpr int kBarWidth = 30;
}  // namespace

CliHost::CliHost(bool writeTelemetryLog, bool progressBar, cli::Console& console)
    : writeTelemetryLog_(writeTelemetryLog), progressBar_(progressBar), console_(console) {}

void CliHost::BeginLog(const std::string& name) {
    name_ = name;
    start_ = std::chrono::steady_clock::now();
}

void CliHost::SetBusyPointer(bool busy) {
    if (!busy) ClearBar();
}

bool CliHost::ProcessPendingEvents(const RunProgress& progress) {
    if (progressBar_ && progress.totalBytes > 0 &&
        std::chrono::steady_clock::now() - start_ >= kBarDelay) {
        const double share = std::min(1.0, static_cast<double>(progress.bytesRead) /
                                               static_cast<double>(progress.totalBytes));
        // Both figures are cut, not rounded: 25 of 100 bytes give 7 marks and 25%. The padding to
        // kBarWidth keeps the bracket in place.
        const int filled = static_cast<int>(share * kBarWidth);
        std::fprintf(stderr, "\r[%-*s] %3d%% %s", kBarWidth, std::string(filled, '#').c_str(),
                     static_cast<int>(share * 100), name_.c_str());
        std::fflush(stderr);
        barShown_ = true;
    }
    return !PollStop();
}

void CliHost::ClearBar() {
    if (!barShown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    barShown_ = false;
}

}  // namespace novarik
