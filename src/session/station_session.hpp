// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A station on the air: the link to its TNC and the captures it writes, each capture stored in
// the archive as it is decoded, and the station's frames sent from the archive's outbox to its
// servers. The command line's live and the window's Connect to TNC set it up alike and only
// show what it reports.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.hpp"
#include "live/capture_store.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "mqtt/mqtt_publisher.hpp"
#include "upload/live_uploader.hpp"

namespace novarik {

// The station a command or the window works as when none is given: $NOVARIK_STATION, else
// station.conf's `station`, else the host name, in upper case. `problem` says why the one
// found is no call sign (or why station.conf cannot be read); the call is then the best
// proposal there is.
struct StationChoice {
    std::string call;
    std::string problem;
    bool fromHostName = false;  // neither NOVARIK_STATION nor station.conf named one
};
StationChoice DefaultStationChoice();

class StationSession {
  public:
    // `say` hears, from any thread, what the archive could not take.
    StationSession(std::string station, std::function<void(const std::string&)> say);
    ~StationSession();
    StationSession(const StationSession&) = delete;
    StationSession& operator=(const StationSession&) = delete;

    const std::string& Station() const { return station_; }

    // Each capture is stored in this archive as it is decoded. Why it cannot be, or empty.
    std::string StoreIn(const std::string& archive, bool makeFolders);
    ArchiveStore* Store() { return store_.get(); }
    // Why the station's frames could not be sent with its settings (station.conf), or empty.
    std::string SendingSettingsProblem() const;
    // The station's frames go from the archive's outbox to the servers of station.conf (the
    // call sign sent defaults to the station's), from a thread of their own, each once it is
    // stored; `say` hears the upload's lines (a server's errors, "upload: ..."), `changed` the
    // outbox line as it changes, both from the upload's thread. Needs StoreIn first. Why frames
    // cannot be sent, or empty.
    std::string SendFrames(std::function<void(const std::string&)> say,
                           std::function<void(const std::string&)> changed);
    bool Sending() const { return uploader_ != nullptr; }
    // Each server's outbox as the upload last read it.
    std::vector<OutboxSummary> Outbox() const;

    // What is decoded is published to this broker as it comes (each beacon, each frame's
    // samples, each alarm event of a checker given to HearAlarms, the link's status); `say`
    // hears the broker's comings and goings from the client's thread. Before Connect. Why it
    // cannot be, or empty.
    std::string PublishTo(const MqttTarget& target, std::function<void(const std::string&)> say);
    // The broker of a URL for this station, with the password of a user it names: the first
    // line of `passwordFile`, else $NOVARIK_MQTT_PASSWORD. Nothing, with `error`, for a URL or
    // password file that will not do.
    std::optional<MqttTarget> MqttTargetOf(const std::string& url,
                                           const std::optional<std::string>& passwordFile,
                                           std::string& error) const;
    bool Publishing() const { return publisher_ != nullptr; }
    // A run's alarms go where the session sends them (the broker); call as each run begins.
    void HearAlarms(LimitChecker& checker);

    // Connects to the TNC (after StoreIn and SendFrames: the upload sends what is heard from
    // its start on); `status` hears the link's state from its thread.
    void Connect(const LiveEndpoint& endpoint, CaptureOptions options, LiveTiming timing,
                 std::function<void(const LiveStatus&)> status);
    LiveCapture& Capture() { return link_->Capture(); }

    // Decodes each capture as it grows until the capture is stopped; every run counts the
    // link's frames and feeds the archive, then the caller's own hooks are called.
    void Decode(const RunOptions& options, RunControl& control, const CaptureHooks& hooks,
                std::chrono::milliseconds wait);

    // Ends the link, then the publishing ("offline") and the upload (what is not sent waits for the
    // next one). Never waits on a peer for long: a request in flight is cut short.
    void Stop();
    // A capture could not be stored in full.
    bool StoreFailed() const { return stored_ && stored_->Failed(); }

  private:
    std::string station_;
    std::function<void(const std::string&)> say_;
    std::string archive_;
    std::unique_ptr<ArchiveStore> store_;
    std::unique_ptr<CaptureStore> stored_;
    std::unique_ptr<LiveUploader> uploader_;
    std::unique_ptr<MqttPublisher> publisher_;
    std::unique_ptr<LiveLink> link_;
};

}  // namespace novarik
