// SPDX-License-Identifier: GPL-3.0-or-later
#include "upload/live_uploader.hpp"

#include "upload/station.hpp"

namespace novarik {

// Runs rounds of UploadFrames on a thread started by the constructor, until Stop is called or the
// archive cannot be opened at the start. The thread is the last member initialised, so Run finds
// the others ready. mutex_ guards stop_ and outbox_, which callers share with the thread; say_ and
// changed_ are called on that thread without the mutex held.
LiveUploader::LiveUploader(std::string archive, UploadOptions options,
                           std::function<void(const std::string&)> say,
                           std::function<void(const std::string&)> changed,
                           std::chrono::milliseconds every)
    : archive_(std::move(archive)),
      options_(std::move(options)),
      say_(std::move(say)),
      changed_(std::move(changed)),
      every_(every),
      // Taken before the session hears anything, not when the thread gets to run.
      since_(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count()),
      thread_([this] { Run(); }) {}

LiveUploader::~LiveUploader() {
    Stop();
}

void LiveUploader::Stop() {
    {
        // Set under the mutex, so that the waiting thread cannot miss the wake-up between its test
        // of stop_ and its sleep.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // A second call finds nothing to join. Called from the uploader's own thread, through a
    // callback, it only sets the flag, as a thread cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool LiveUploader::Stopping() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

std::vector<OutboxSummary> LiveUploader::Outbox() const {
    std::lock_guard lock(mutex_);
    return outbox_;
}

std::string OutboxText(const std::vector<OutboxSummary>& outbox) {
    std::string text;
    for (const OutboxSummary& o : outbox)
        text += (text.empty() ? "" : "; ") + ShownServer(o.server) + ": " +
                std::to_string(o.waiting) + " waiting, " + std::to_string(o.sent) + " sent, " +
                std::to_string(o.refused) + " refused";
    return text;
}

void LiveUploader::Run() {
    std::unique_ptr<ArchiveStore> store;
    std::unique_ptr<HttpPoster> poster;
    try {
        store = OpenArchive(archive_, ArchiveAccess::Import);
        store->SetWaitNotice([this, location = store->Location()] {
            if (say_) say_("upload: waiting for another import of " + location);
        });
        poster = MakeCurlPoster(std::chrono::seconds(30), [this] { return Stopping(); });
    } catch (const ArchiveError& e) {
        // Without the archive the thread ends here, and Outbox stays empty.
        if (say_) say_(std::string("upload: ") + e.what());
        return;
    }
    UploadOptions options = options_;
    // A server that is down is waited for as long as the session lasts.
    options.giveUpAfter = std::chrono::hours(24 * 365 * 10);
    std::string shown;
    // Each change is said as it comes (UploadFrames tells at most once a second).
    const auto tell = [&] {
        // Read before the mutex is taken, so that callers of Outbox and Stop do not wait for the
        // archive.
        std::vector<OutboxSummary> outbox =
            store->Outbox(options.call, ServerKeys(options.station.servers), false);
        const std::string text = OutboxText(outbox);
        {
            std::lock_guard lock(mutex_);
            outbox_ = std::move(outbox);
        }
        // Equal text is not told again; with no outbox at all the text is empty, like shown at the
        // start, and nothing is said.
        if (text != shown && changed_) changed_("upload: " + text);
        shown = text;
    };
    options.progress = [&tell](const ServerUpload&) { tell(); };
    for (bool first = true; !Stopping(); first = false) {
        // The first round keeps the options as given, which lets the backlog in; later ones are
        // limited to the session's frames.
        if (!first) options.heardSince = since_;
        try {
            UploadFrames(
                *store, *poster, options,
                [this](const std::string& line) {
                    if (say_) say_("upload: " + line);
                },
                [this] { return Stopping(); });
            // Once more after the round, for counts that changed since the last progress call.
            tell();
        } catch (const ArchiveError& e) {
            // The archive busy or gone for a moment: the frames wait, and the next round tries.
            if (say_) say_(std::string("upload: ") + e.what());
        }
        std::unique_lock lock(mutex_);
        // Sleeps for every_, releasing the mutex meanwhile, but returns at once when stop_ is set.
        wake_.wait_for(lock, every_, [this] { return stop_; });
    }
}

}  // namespace novarik
