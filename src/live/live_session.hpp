// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>

#include "live/capture.hpp"
#include "live/live_source.hpp"
#include "run/decode_run.hpp"

namespace novarik {

// What every live session sets up: a TNC's stream into captures, and its frames counted as an
// import of the captures counts them. The status comes on the source's thread, its frame
// count filled in.
class LiveLink {
  public:
    LiveLink(const LiveEndpoint& endpoint, CaptureOptions options,
             std::function<void(LiveStatus)> status, LiveTiming timing = {})
        : capture_(std::move(options)),
          source_(endpoint,
                  {[this](std::span<const std::uint8_t> bytes) { capture_.OnBytes(bytes); },
                   [this] { capture_.OnConnected(); },
                   [this, status = std::move(status)](LiveStatus s) {
                       s.frames = frames_.Count();
                       if (status) status(s);
                   }},
                  timing) {}

    LiveCapture& Capture() { return capture_; }
    // A consumer of the captures' runs.
    FrameCounter& Frames() { return frames_; }
    // Ends the connection (no status comes after it) and the capture.
    void Stop() {
        source_.Stop();
        capture_.Stop();
    }

  private:
    LiveCapture capture_;
    FrameCounter frames_;
    LiveSource source_;  // the last: its thread ends before the others go
};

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
