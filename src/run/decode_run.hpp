// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "files/output_set.hpp"
#include "formatting/output_format.hpp"
#include "kiss/kiss_reader.hpp"
#include "protocol/records.hpp"
#include "report/report_files.hpp"

namespace novarik {

struct RunResult {
    std::uint64_t frames = 0;      // KISS frames cut from the log, whatever they hold
    bool endsInsideFrame = false;  // the log's last frame has no closing FEND
    std::uint64_t beaconFrames = 0;
    std::uint64_t telemetryLines = 0;
    std::uint64_t dumpBytes = 0;
    bool stoppedEarly = false;  // the run was asked to stop
    // Problems met after set-up, which did not stop the run ("<path>: <reason>" each).
    std::vector<std::string> problems;
    // The text outputs written (empty when not), then the consumers' files.
    std::string telemetryLogPath;
    std::string dumpPath;
    std::string reportPath;
    std::vector<std::string> extraOutputs;
};

// How far a run has come.
struct RunProgress {
    std::uint64_t bytesRead = 0;
    std::uint64_t totalBytes = 0;  // 0 when the size is unknown
    std::string_view header;       // the last beacon's character field; valid during the call
};

// What whoever started a run may change while it goes on, from any thread.
struct RunControl {
    explicit RunControl(bool telemetryLog = true) : telemetryLog(telemetryLog) {}
    // Asked between frames: the run stops after the current one, its files whole.
    std::atomic<bool> stop{false};
    // Read before every telemetry log line: switching it off stops the lines from the next one
    // on (from the next chunk on several cores). A run that starts with it off writes no file.
    std::atomic<bool> telemetryLog;
    // Called on the run's thread at most every 20 ms while the run goes on (also while a live
    // capture waits for bytes).
    std::function<void(const RunProgress&)> progress;
};

// What a run writes besides its consumers' own files.
struct RunOptions {
    bool textOutputs =
        true;             // the report, the telemetry log (when the control's flag is on), the dump
    OutputFormat format;  // dates and fractions of the text outputs
    std::vector<RecordSink*> sinks;
    // Where the log's bytes come from when not from the file itself (a live capture being
    // received into that file). The file must exist; its name gives the outputs' names.
    ByteSource* source = nullptr;
    // Cores a large log may be decoded on (when every consumer takes only beacons; the outputs
    // are the same).
    unsigned threads = 1;
};

// How a command's decodes share the cores and the one memory budget of decoding: how many of
// `logs` logs are decoded at once given `jobs` cores, and how many threads (RunOptions::threads)
// each may take when it is large enough for several (its chunks in flight grow with them).
struct DecodeShares {
    unsigned logsAtOnce = 1;
    unsigned threadsPerLog = 1;
};
DecodeShares ShareDecoding(unsigned jobs, std::size_t logs);

// The cores this process may run on (taskset, a container's CPU set), at least 1: what a
// decode takes by default.
unsigned UsableCores();

// The files a run of the log writes: the telemetry log (when asked for), the dump, the report,
// then the consumers' files.
std::vector<std::string> OutputPathsOf(const std::string& logPath, bool telemetryLog,
                                       const RunOptions& options = {});

// One pass over the log at path: the report, the telemetry log (when the control's flag is on
// at the start) and the dump beside it, and every consumer's records. Throws SetupError, before
// anything is written, when the log cannot be read or an output cannot be created.
RunResult DecodeLog(const std::string& path, const RunOptions& options, RunControl& control);

}  // namespace novarik
