// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One large log on every core. The calling thread reads the log in chunks that end just after
// a FEND, so that each chunk starts inside a frame with nothing read yet, and works out what a
// chunk needs of those before it (the escape flag, the number of beacon frames, the character
// field of the last beacon) in a cheap pass. Worker threads decode the chunks into memory and
// write each at its place in the files, known as soon as the chunk before it is decoded; the
// calling thread takes them back in order. The outputs are those of the one-core run, byte for
// byte.

#include <cstdint>
#include <span>
#include <string>

#include "files/output_file.hpp"
#include "files/output_set.hpp"
#include "protocol/run_context.hpp"

namespace novarik {

struct RunControl;

struct ParallelRunResult {
    bool stopped = false;  // the run was asked to stop (after a whole chunk)
    bool failed = false;   // a write failed
    // A stretch without any FEND too long to hold: the rest is for the one-core reader, from
    // this offset on, in this state.
    bool handOver = false;
    std::uint64_t resumeOffset = 0;
    bool insideFrame = false;
    bool escape = false;
    std::string readError;         // the system's reason when reading the log failed
    std::uint64_t frames = 0;      // KISS frames of the chunks retired
    bool endsInsideFrame = false;  // the last chunk ended inside a frame
};

// Decodes the log at fd into the run's outputs (report and dump may be null only together
// with the telemetry log) and hands its beacons to the sinks, which take only beacons, in order.
// threads > 1; no more are used than ShareDecoding (decode_run.hpp) gives a single log.
ParallelRunResult RunParallel(RunTally& tally, RunControl& control, const OutputFormat& format,
                              std::span<RecordSink* const> sinks, int fd, std::uint64_t fileSize,
                              unsigned threads, OutputFile* report, OutputFile* telemetryLog,
                              OutputFile* dump, OutputSet& outputs);

}  // namespace novarik
