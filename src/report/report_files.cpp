// SPDX-License-Identifier: GPL-3.0-or-later
#include "report/report_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace novarik {

namespace {

// Builds the head lines of the text outputs, derives output names from a log's path, and tells
// whether an existing report belongs to another log. That check relies on the report head: the log
// path must stay its third line, or the wrong line is compared.
constexpr char kReportTitle[] = "NOVARIK-1B Beacon Decoder";
constexpr char kReportCredit[] = "KISS log decoder for the NOVARIK-1B downlink";

}  // namespace

std::vector<std::string> ReportHeadLines(const std::string& logPath) {
    return {std::string(kReportTitle) + "   " + kReportCredit, std::string(53, '='), logPath, ""};
}

std::vector<std::string> TelemetryLogHeadLines(const std::string& logPath) {
    return {logPath};
}

// Returns the other log's path as its report gives it, or an empty string when there is no
// readable report, its head is incomplete or it names the same log.
std::string OtherLogOfOutputs(const std::string& log) {
    const std::string report = BaseNameOf(log) + ".txt";
    // O_NONBLOCK keeps a FIFO of this name from stalling the open; the S_ISREG test then turns it
    // away. A symbolic link fails to open.
    const int fd = ::open(report.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    char head[4096];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n <= 0) return {};
    // The header's third line names the log it was made from.
    const std::string_view text(head, static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (int line = 0; line < 2; ++line) {
        at = text.find("\r\n", at);
        if (at == std::string_view::npos) return {};
        at += 2;
    }
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) return {};
    const std::string made(text.substr(at, end - at));
    if (made == log) return {};
    struct stat a {
    }, b{};
    // Device and inode match one file under two spellings, such as x.kss and ./x.kss. If either
    // path can't be examined, names decide.
    if (::stat(made.c_str(), &a) == 0 && ::stat(log.c_str(), &b) == 0)
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino ? std::string() : made;
    // Named from another folder, the same file name is taken for the same log.
    auto name = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    return name(made) == name(log) ? std::string() : made;
}

std::string BaseNameOf(const std::string& logPath) {
    const std::size_t nameStart =
        logPath.rfind('/') == std::string::npos ? 0 : logPath.rfind('/') + 1;
    // The first dot after the last slash ends the base: d.1/pass.a.kss gives d.1/pass, so
    // pass.b.kss there shares its outputs.
    const std::size_t dot = logPath.find('.', nameStart);
    return dot == std::string::npos ? logPath : logPath.substr(0, dot);
}

}  // namespace novarik
