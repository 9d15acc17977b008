// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/progress_bar.hpp"

#include <algorithm>
#include <cstdio>

namespace novarik {

namespace {
// A bar for a log that is done in a moment only flickers.
constexpr auto kBarDelay = std::chrono::milliseconds(500);
// Width in characters of the bar between the brackets; Show both scales the fill by it and pads to
// it.
constexpr int kBarWidth = 30;
}  // namespace

ProgressBar::ProgressBar(bool shown, std::string name) : shown_(shown), name_(std::move(name)) {}

ProgressBar::~ProgressBar() {
    // A bar that never drew leaves stderr without any escape codes.
    if (!drawn_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
}

void ProgressBar::Show(const RunProgress& progress) {
    if (!shown_ || progress.totalBytes == 0 ||
        std::chrono::steady_clock::now() - start_ < kBarDelay)
        return;
    // The cap keeps filled within kBarWidth even when bytesRead passes totalBytes.
    const double share = std::min(
        1.0, static_cast<double>(progress.bytesRead) / static_cast<double>(progress.totalBytes));
    const int filled = static_cast<int>(share * kBarWidth);
    // Half read gives 15 of 30 marks and 50%; the leading \r redraws over the same line.
    std::fprintf(stderr, "\r[%-*s] %3d%% %s", kBarWidth, std::string(filled, '#').c_str(),
                 static_cast<int>(share * 100), name_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace novarik
