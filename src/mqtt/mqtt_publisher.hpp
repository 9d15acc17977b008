// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Live decoding published to an MQTT broker, for a station's automation: each beacon, each
// telemetry frame's samples, each alarm event and the session's status, as JSON under one
// topic prefix. Decoding never waits for the broker: messages are handed to the client's own
// thread, a bounded number of them, and what does not fit (or finds the broker away) is
// counted and said.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "export/alarm_export.hpp"
#include "export/pass_export.hpp"
#include "limits/limit_checker.hpp"
#include "live/live_source.hpp"
#include "protocol/records.hpp"

namespace novarik {

// Where to publish: mqtt://[user@]HOST[:PORT][/PREFIX], mqtts:// with TLS (the broker's
// certificate verified against the system's authorities and its name).
struct MqttTarget {
    bool tls = false;
    std::string user;  // empty: none
    std::string host;
    int port = 1883;
    std::string prefix;  // topics are PREFIX/beacon, PREFIX/samples, PREFIX/alarm, PREFIX/status
    std::optional<std::string> password;
    // The URL as it may be shown: without a password, which it never holds anyway.
    std::string Shown() const;
};

// The target of a URL, the prefix defaulting to novarik/STATION; nothing, with `error`, for a
// URL that is none of ours (a password in it among them: it would show in the process list).
std::optional<MqttTarget> ParseMqttUrl(std::string_view url, const std::string& station,
                                       std::string& error);

// How long the publisher waits, and how much it keeps.
struct MqttTiming {
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds maxRetry{30000};
    std::chrono::milliseconds statusEvery{10000};  // the status again while frames come
    std::chrono::milliseconds firstAnswer{3000};   // Start waits this long for the broker
    std::size_t waitingSamples = 2000;             // sample messages not yet written
    std::size_t waitingMessages = 20000;           // beacon and alarm messages not yet taken
};

class MqttPublisher final : public RecordSink, public AlarmListener {
  public:
    // `say` hears, from the client's thread, the broker's comings and goings ("mqtt: ...").
    MqttPublisher(MqttTarget target, std::string station,
                  std::function<void(const std::string&)> say, MqttTiming timing = {});
    ~MqttPublisher() override;
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects and starts the client's thread; waits a moment for the broker's first answer.
    // Why publishing cannot go on (the library missing, the host unknown, the broker refusing
    // the user or password), or empty. A broker that cannot be reached yet is no reason: the
    // client keeps trying.
    std::string Start();
    // The session's status, published (retained) when it changes and now and then as frames
    // come. From any thread.
    void Status(const LiveStatus& status);
    // Publishes the status "offline", leaves the broker and ends the thread, within about a
    // second whatever the broker does. What could not be published is said.
    void Stop();

    // Beacon and alarm messages dropped so far (the queue full).
    std::uint64_t DroppedMessages() const;

    SinkWants Wants() const override { return {}; }
    void Begin(const RunStart&, std::span<AppendBuffer* const>) override;
    void OnFrame(const FrameRecord& f) override;
    void OnBeacon(const BeaconRecord& b) override;
    void OnSample(const SampleRecord& s) override;
    void Idle() override;
    void End() override;

    void Raised(const Alarm& a) override;
    void LevelChanged(const Alarm& a, const AlarmStep& step) override;
    void Ended(const Alarm& a) override;

  private:
    struct Client;
    void FlushSamples();
    void AlarmEvent(std::string_view event, const Alarm& a, const AlarmStep* step);

    std::unique_ptr<Client> client_;
    // Of the run's thread only.
    std::uint64_t frameOffset_ = 0;
    std::string samples_;  // the current frame's sample rows so far, as a JSON array's inside
    std::string line_;
    RowTexts texts_;
    AlarmTexts alarmTexts_;
};

}  // namespace novarik
