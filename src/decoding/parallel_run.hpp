#pragma once

// One large log on every core. The log is read in chunks that end just after a FEND, so that
// each chunk starts inside a frame with nothing read yet; what a chunk needs of the chunks
// before it (the escape flag, the number of beacon frames, the character field of the last
// beacon) is worked out in cheap passes first. Then the chunks are decoded in parallel into
// memory and written in order: the outputs are those of the one-core run, byte for byte.

#include <cstdint>
#include <functional>

#include "decoding/output_file.hpp"
#include "decoding/output_set.hpp"
#include "decoding/program_state.hpp"

namespace novarik {

class ByteSource;
class DecodeHost;

struct ParallelRunResult {
    bool stopped = false;  // the host asked to stop (after a whole chunk)
    bool failed = false;   // a write failed
    // A stretch without any FEND too long to hold: the rest is for the one-core reader, from
    // this offset on, in this state.
    bool handOver = false;
    std::uint64_t resumeOffset = 0;
    bool insideFrame = false;
    bool escape = false;
};

// Decodes the log at fd into the run's outputs (report and dump may be null only together
// with the telemetry log). threads > 1.
ParallelRunResult RunParallel(ProgramState& state, DecodeHost& host, int fd,
                              std::uint64_t fileSize, unsigned threads, OutputFile* report,
                              OutputFile* telemetryLog, OutputFile* dump, OutputSet& outputs);

}  // namespace novarik
