// SPDX-License-Identifier: GPL-3.0-or-later
#include "session/station_session.hpp"

#include <cstdlib>

#include "files/user_files.hpp"
#include "upload/station.hpp"

namespace novarik {

// Picks the station to work as, then ties a live link to those who take what it decodes: an
// archive, an uploader and an MQTT publisher, each present only once its set-up call has
// succeeded. Captures come from link_, and Decode gives each run the sinks of whichever of these
// exist. StoreIn, SendFrames and PublishTo return an empty string on success, else the reason.
// Their order counts: SendFrames needs the store StoreIn opens, and Connect looks at store_ and
// publisher_ once, so both must be set before it.
StationChoice DefaultStationChoice() {
    StationChoice choice;
    const char* env = std::getenv("NOVARIK_STATION");
    // Unset and set to nothing count alike, and only then is station.conf asked. A valid station
    // there returns at once; a bad one leaves its reason in `problem`, and DefaultStation still
    // gives a call to propose.
    if (env == nullptr || *env == '\0') {
        try {
            if (const auto configured = ReadStationSettings(StationSettingsPath()).station) {
                choice.problem = StationProblem(*configured);
                if (choice.problem.empty()) {
                    choice.call = StationCall(*configured);
                    return choice;
                }
                choice.problem = StationSettingsPath() + ": station " + choice.problem;
            }
        } catch (const SettingsError& e) {
            choice.problem = e.what();
        }
    }
    std::string problem;
    choice.call = DefaultStation(problem);
    choice.fromHostName = choice.problem.empty();
    // The first reason found is kept: trouble with station.conf is not overwritten by what
    // DefaultStation says of its own proposal.
    if (choice.problem.empty()) choice.problem = problem;
    return choice;
}

StationSession::StationSession(std::string station, std::function<void(const std::string&)> say)
    : station_(std::move(station)), say_(std::move(say)) {}

StationSession::~StationSession() {
    Stop();
}

std::string StationSession::StoreIn(const std::string& archive, bool makeFolders) {
    try {
        store_ = OpenArchive(archive, ArchiveAccess::Import, makeFolders);
    } catch (const ArchiveError& e) {
        return e.what();
    }
    // Kept as text because SendFrames gives the uploader the archive's location, not the store
    // opened here.
    archive_ = archive;
    stored_ = std::make_unique<CaptureStore>(*store_, station_, say_);
    return {};
}

namespace {

// The settings frames are sent with, or why there are none.
std::optional<StationSettings> SendingSettings(const std::string& call, std::string& problem) {
    try {
        StationSettings station = SettingsOfStation({}, call);
        // The assignment sits in the condition, so `problem` carries the reason back, or is empty
        // when the settings will do.
        if (problem = SendingProblem(station); !problem.empty()) return std::nullopt;
        return station;
    } catch (const SettingsError& e) {
        problem = e.what();
        return std::nullopt;
    }
}

}  // namespace

std::string StationSession::SendingSettingsProblem() const {
    std::string problem;
    SendingSettings(station_, problem);
    return problem;
}

std::string StationSession::SendFrames(std::function<void(const std::string&)> say,
                                       std::function<void(const std::string&)> changed) {
    if (!store_) return "the frames are sent from the archive's outbox; give an archive";
    std::string problem;
    const std::optional<StationSettings> station = SendingSettings(station_, problem);
    if (!station) return problem;
    UploadOptions options;
    options.station = *station;
    options.call = station_;
    options.version = NOVARIK_VERSION;
    uploader_ =
        std::make_unique<LiveUploader>(archive_, options, std::move(say), std::move(changed));
    return {};
}

std::vector<OutboxSummary> StationSession::Outbox() const {
    return uploader_ ? uploader_->Outbox() : std::vector<OutboxSummary>{};
}

std::string StationSession::PublishTo(const MqttTarget& target,
                                      std::function<void(const std::string&)> say) {
    // Held in a local until Start succeeds: after a failure publisher_ is as before, and
    // Publishing() does not report a broker that never started.
    auto publisher = std::make_unique<MqttPublisher>(target, station_, std::move(say));
    if (std::string problem = publisher->Start(); !problem.empty()) return problem;
    publisher_ = std::move(publisher);
    return {};
}

std::optional<MqttTarget> StationSession::MqttTargetOf(
    const std::string& url, const std::optional<std::string>& passwordFile,
    std::string& error) const {
    std::optional<MqttTarget> target = ParseMqttUrl(url, station_, error);
    if (!target) return std::nullopt;
    // Without a user there is no password to look up. A password file given all the same is
    // refused, not ignored.
    if (target->user.empty()) {
        if (!passwordFile) return target;
        error = "--mqtt-password-file: the URL names no user (mqtt://USER@HOST)";
        return std::nullopt;
    }
    // The file wins over the environment, and a file that gives no password ends the call; the
    // variable does not step in for it.
    if (passwordFile) {
        target->password = ReadSecretLine(*passwordFile, error);
        if (!target->password) return std::nullopt;
    } else if (const char* env = std::getenv("NOVARIK_MQTT_PASSWORD"); env != nullptr) {
        target->password = env;
    }
    return target;
}

void StationSession::HearAlarms(LimitChecker& checker) {
    if (publisher_) checker.AddListener(publisher_.get());
}

void StationSession::Connect(const LiveEndpoint& endpoint, CaptureOptions options,
                             LiveTiming timing, std::function<void(const LiveStatus&)> status) {
    options.station = station_;
    // The publisher hears each status before the caller, whose callback may be empty. The bare
    // pointer holds because Stop ends the link first and link_, declared last, is destroyed first;
    // PublishTo must not replace the publisher after this.
    if (publisher_)
        status = [publisher = publisher_.get(), status = std::move(status)](const LiveStatus& s) {
            publisher->Status(s);
            if (status) status(s);
        };
    // The times frames were heard are kept only for the archive that takes them.
    options.keepHeard = store_ != nullptr;
    link_ = std::make_unique<LiveLink>(endpoint, options, std::move(status), timing);
}

void StationSession::Decode(const RunOptions& options, RunControl& control,
                            const CaptureHooks& hooks, std::chrono::milliseconds wait) {
    CaptureHooks ours = hooks;
    // The caller's hook runs first, so its sinks are already in the list. With one such sink the
    // order becomes link, caller, archive, publisher.
    ours.begin = [this, &hooks](const novarik::Capture& next, RunOptions& run) {
        if (hooks.begin) hooks.begin(next, run);
        run.sinks.insert(run.sinks.begin(), &link_->Frames());
        if (stored_) run.sinks.push_back(&stored_->Begin(next));
        if (publisher_) run.sinks.push_back(publisher_.get());
    };
    // Here the archive is told before the caller, and only of the first problem; an empty text
    // means there was none.
    ours.decoded = [this, &hooks](const novarik::Capture& next, const RunResult& result) {
        if (stored_) stored_->Decoded(next, result.problems.empty() ? "" : result.problems.front());
        if (hooks.decoded) hooks.decoded(next, result);
    };
    ours.refused = [this, &hooks](const novarik::Capture& next, const SetupError& e) {
        if (stored_) stored_->Refused(e.Path() + ": " + e.Reason());
        if (hooks.refused) hooks.refused(next, e);
    };
    DecodeCaptures(link_->Capture(), options, control, ours, wait);
}

void StationSession::Stop() {
    // The link goes first because its status callback calls the publisher.
    if (link_) link_->Stop();
    if (publisher_) publisher_->Stop();
    if (uploader_) uploader_->Stop();
}

}  // namespace novarik
