// SPDX-License-Identifier: GPL-3.0-or-later
#include "live/capture_store.hpp"

namespace novarik {

CaptureStore::CaptureStore(ArchiveStore& store, std::string station,
                           std::function<void(const std::string&)> say)
    : store_(store), station_(std::move(station)), say_(std::move(say)) {}

RecordSink& CaptureStore::Begin(const Capture& capture) {
    import_.reset();
    // Its hash is known only once it has ended; until then it is known by its name.
    LogIdentity id{station_, capture.path, 0, "capture:" + capture.path, {}};
    if (capture.heard)
        id.heardAt = [heard = capture.heard](std::uint64_t offset) { return heard->Take(offset); };
    auto stored = [this](std::size_t, const LogImportResult& r) {
        if (r.outcome != LogImportResult::Outcome::Failed) return;
        failed_ = true;
        if (say_) say_(r.error);
    };
    LiveStoring storing;
    storing.notice = say_;
    import_ =
        std::make_unique<ArchiveImport>(store_, std::vector<LogIdentity>{id}, stored, storing);
    return import_->Sink(0);
}

void CaptureStore::Decoded(const Capture& capture, const std::string& problem) {
    if (!import_) return;
    try {
        import_->SetFinalHash(0, HashFile(capture.path));
    } catch (const ArchiveError&) {
        // Stored under its name: an import of the capture later adds what is missing.
    }
    Refused(problem);
}

void CaptureStore::Refused(const std::string& problem) {
    if (!import_) return;
    import_->Finish(0, problem);
    import_->Wait();
    import_.reset();
}

}  // namespace novarik
