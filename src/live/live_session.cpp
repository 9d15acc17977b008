// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/live_session.hpp"

namespace novarik {

// Decodes captures one after another on the calling thread, each run reading from its capture's
// stream, until the control asks to stop or a stopped capture has nothing left to hand out.
void DecodeCaptures(LiveCapture& capture, const RunOptions& options, RunControl& control,
                    const CaptureHooks& hooks, std::chrono::milliseconds wait) {
    for (;;) {
        if (hooks.idle) hooks.idle();
        if (control.stop) return;
        const std::optional<Capture> next = capture.Next(wait);
        // An empty answer alone only means another wait. Stopped is asked just then, so captures
        // still handed out are decoded first.
        if (!next) {
            if (capture.Stopped()) return;
            continue;
        }
        RunOptions run = options;
        run.source = next->stream.get();
        if (hooks.begin) hooks.begin(*next, run);
        try {
            const RunResult result = DecodeLog(next->path, run, control);
            if (hooks.decoded) hooks.decoded(*next, result);
        } catch (const SetupError& e) {
            // The decoder stops reading the capture; the capture stops with it.
            next->stream->Close();
            if (hooks.refused) hooks.refused(*next, e);
            capture.Stop();
        }
    }
}

}  // namespace novarik
