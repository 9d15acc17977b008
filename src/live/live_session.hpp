#pragma once

#include <chrono>
#include <functional>

#include "live/capture.hpp"
#include "run/decode_run.hpp"

namespace novarik {

// What a live session does around each capture's run.
struct CaptureHooks {
    // Between captures, about every wait (a stop signal may end the capture here).
    std::function<void()> idle;
    // A capture begins: its run's consumers and options may be set here.
    std::function<void(const Capture&, RunOptions&)> begin;
    // Its run has ended.
    std::function<void(const Capture&, const RunResult&)> decoded;
    // Its run could not start; the session then ends (the bytes still go to the capture).
    std::function<void(const Capture&, const SetupError&)> refused;
};

// A live session's decoding, for every program that has one: each capture of
// `capture` is decoded as it grows, one after the other, until the capture is stopped and
// every capture it made has been decoded, or the control asks to stop. On the calling thread.
void DecodeCaptures(LiveCapture& capture, const RunOptions& options, RunControl& control,
                    const CaptureHooks& hooks,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(50));

}  // namespace novarik
