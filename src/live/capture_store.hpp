// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A live session's captures into the archive, each stored as its run decodes it and beside
// it: decoding never waits for the archive.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "archive/archive_import.hpp"
#include "live/capture.hpp"

namespace novarik {

class CaptureStore {
  public:
    // `say` hears, from any thread, what the archive could not take and why ("<where>: ...").
    CaptureStore(ArchiveStore& store, std::string station,
                 std::function<void(const std::string&)> say);

    // A capture's run begins: the sink it feeds.
    RecordSink& Begin(const Capture& capture);
    // Its run has read it to its end (`problem`: why the run failed, or empty); returns once it
    // is stored.
    void Decoded(const Capture& capture, const std::string& problem);
    // Its run could not start: what was stored of it stays, and is said to be incomplete.
    void Refused(const std::string& problem);
    // A capture could not be stored in full.
    bool Failed() const { return failed_; }

  private:
    ArchiveStore& store_;
    std::string station_;
    std::function<void(const std::string&)> say_;
    std::unique_ptr<ArchiveImport> import_;
    std::atomic<bool> failed_{false};
};

}  // namespace novarik
