// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Sends a live session's frames as they reach the archive, on a thread of its own with its own
// connection to the archive, so that neither decoding nor storing ever waits for a server. The
// station's backlog is queued first; then, every little while, the frames heard since the
// session began. A server that is down is tried again (1 s doubling to 5 minutes) for as long
// as the session lasts; what is left waits in the outbox for the next upload.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.hpp"
#include "upload/uploader.hpp"

namespace novarik {

// Made before the session hears anything: frames heard before it are queued only by its first
// round, as the station's backlog.
class LiveUploader {
  public:
    // On the uploader's thread, `say` hears what goes wrong (the archive, a server's answer and
    // the pause before the next try), and `changed` each change of the outboxes, each line
    // beginning "upload: ".
    LiveUploader(std::string archive, UploadOptions options,
                 std::function<void(const std::string&)> say,
                 std::function<void(const std::string&)> changed,
                 std::chrono::milliseconds every = std::chrono::milliseconds(1000));
    ~LiveUploader();
    LiveUploader(const LiveUploader&) = delete;
    LiveUploader& operator=(const LiveUploader&) = delete;

    // Ends the request in flight's wait and the thread; what waits stays in the outbox.
    void Stop();
    // Each server's outbox as last seen.
    std::vector<OutboxSummary> Outbox() const;

  private:
    void Run();
    bool Stopping() const;

    std::string archive_;
    UploadOptions options_;
    std::function<void(const std::string&)> say_, changed_;
    std::chrono::milliseconds every_;
    // Frames heard since then (ms) are the session's; those before are queued once, first.
    std::int64_t since_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::vector<OutboxSummary> outbox_;
    std::thread thread_;  // the last: it ends before the others go
};

// "server: 3 waiting, 120 sent, 1 refused" for each server.
std::string OutboxText(const std::vector<OutboxSummary>& outbox);

}  // namespace novarik
