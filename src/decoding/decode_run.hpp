#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "decoding/decode_host.hpp"
#include "decoding/kiss_reader.hpp"
#include "decoding/program_state.hpp"
#include "decoding/records.hpp"

namespace novarik {

// A run that could not start: the file concerned and the system's reason.
class SetupError : public std::runtime_error {
  public:
    SetupError(std::string path, std::string reason)
        : std::runtime_error(path + ": " + reason),
          path_(std::move(path)),
          reason_(std::move(reason)) {}
    const std::string& Path() const { return path_; }
    const std::string& Reason() const { return reason_; }

  private:
    std::string path_;
    std::string reason_;
};

struct RunSummary {
    std::uint64_t frames = 0;      // KISS frames cut from the log, whatever they hold
    bool endsInsideFrame = false;  // the log's last frame has no closing FEND
    std::uint64_t beaconFrames = 0;
    std::uint64_t telemetryLines = 0;
    std::uint64_t dumpBytes = 0;
    bool stoppedEarly = false;  // the host asked the run to stop
    // Problems met after set-up, which did not stop the run ("<path>: <reason>" each).
    std::vector<std::string> problems;
    // The consumers' files that were written.
    std::vector<std::string> extraOutputs;
};

// What a run writes besides the window's tables.
struct RunOptions {
    bool textOutputs = true;  // the report, the telemetry log (when the host's option is on), the dump
    std::vector<RecordSink*> sinks;
    // Where the log's bytes come from when not from the file itself (a live capture being
    // received into that file). The file must exist; its name gives the outputs' names.
    ByteSource* source = nullptr;
    // Cores a large log may be decoded on (with no consumers; the outputs are the same).
    unsigned threads = 1;
};

// The log that an earlier run made this log's outputs from, as their report names it, when
// that is another log; empty otherwise (no report, or this log's own).
std::string OtherLogOfOutputs(const std::string& log);

// Output names of a log: the path up to the first "." of its file name.
std::string BaseNameOf(const std::string& logPath);

// The files a run of the log writes: the telemetry log (when asked for), the dump, the report,
// then the consumers' files.
std::vector<std::string> OutputPathsOf(const std::string& logPath, bool telemetryLog,
                                       const RunOptions& options = {});

// One pass over the log at path: the report, the telemetry log (when the host's option is on
// at the start) and the dump beside it, the tables and the host's view. Throws SetupError,
// before anything is written, when the log cannot be read or an output cannot be created.
RunSummary DecodeLogFile(ProgramState& state, DecodeHost& host, const std::string& path,
                         const RunOptions& options = {});

}  // namespace novarik
