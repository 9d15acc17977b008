// SPDX-License-Identifier: GPL-3.0-or-later
#include "mqtt/mqtt_publisher.hpp"

#include <mosquitto.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "archive/run_time_library.hpp"
#include "export/alarm_export.hpp"
#include "formatting/date_text.hpp"
#include "formatting/shown_text.hpp"
#include "url/url.hpp"

namespace novarik {

namespace {

// libmosquitto is opened when a session first publishes, so that no other run of the program
// loads it and the TLS libraries it brings.
constexpr char kLibMosquitto[] = "libmosquitto.so.1";

struct LibMosquitto {
    decltype(&::mosquitto_lib_init) libInit;
    decltype(&::mosquitto_new) create;
    decltype(&::mosquitto_destroy) destroy;
    decltype(&::mosquitto_threaded_set) threadedSet;
    decltype(&::mosquitto_username_pw_set) usernamePwSet;
    decltype(&::mosquitto_will_set) willSet;
    decltype(&::mosquitto_int_option) intOption;
    decltype(&::mosquitto_connect_callback_set) connectCallbackSet;
    decltype(&::mosquitto_disconnect_callback_set) disconnectCallbackSet;
    decltype(&::mosquitto_publish_callback_set) publishCallbackSet;
    decltype(&::mosquitto_log_callback_set) logCallbackSet;
    decltype(&::mosquitto_connect_async) connectAsync;
    decltype(&::mosquitto_reconnect_async) reconnectAsync;
    decltype(&::mosquitto_loop) loop;
    decltype(&::mosquitto_socket) socket;
    decltype(&::mosquitto_disconnect) disconnect;
    decltype(&::mosquitto_publish) publish;
    decltype(&::mosquitto_strerror) strerror;
    decltype(&::mosquitto_connack_string) connackString;
    decltype(&::mosquitto_pub_topic_check) pubTopicCheck;
};

const LibMosquitto& Mosquitto() {
    static const LibMosquitto lib = [] {
        const RunTimeLibrary handle(kLibMosquitto, "libmosquitto1");
        LibMosquitto m{};
        handle.Load(m.libInit, "mosquitto_lib_init");
        handle.Load(m.create, "mosquitto_new");
        handle.Load(m.destroy, "mosquitto_destroy");
        handle.Load(m.threadedSet, "mosquitto_threaded_set");
        handle.Load(m.usernamePwSet, "mosquitto_username_pw_set");
        handle.Load(m.willSet, "mosquitto_will_set");
        handle.Load(m.intOption, "mosquitto_int_option");
        handle.Load(m.connectCallbackSet, "mosquitto_connect_callback_set");
        handle.Load(m.disconnectCallbackSet, "mosquitto_disconnect_callback_set");
        handle.Load(m.publishCallbackSet, "mosquitto_publish_callback_set");
        handle.Load(m.logCallbackSet, "mosquitto_log_callback_set");
        handle.Load(m.connectAsync, "mosquitto_connect_async");
        handle.Load(m.reconnectAsync, "mosquitto_reconnect_async");
        handle.Load(m.loop, "mosquitto_loop");
        handle.Load(m.socket, "mosquitto_socket");
        handle.Load(m.disconnect, "mosquitto_disconnect");
        handle.Load(m.publish, "mosquitto_publish");
        handle.Load(m.strerror, "mosquitto_strerror");
        handle.Load(m.connackString, "mosquitto_connack_string");
        handle.Load(m.pubTopicCheck, "mosquitto_pub_topic_check");
        m.libInit();
        return m;
    }();
    return lib;
}

constexpr std::string_view kOffline = R"({"state":"offline"})";
// Seconds: a broker that says nothing for this long (not even to a ping) is taken as gone.
constexpr int kKeepAlive = 30;
constexpr int kInFlight = 1000;
// "dropped so far" is said at most this often.
constexpr auto kDroppedEvery = std::chrono::seconds(5);
// What a broker may send a publisher: its TLS handshake and every acknowledgement, with room.
constexpr std::uint64_t kBrokerBytes = 256 * 1024;
constexpr std::uint64_t kBrokerBytesPerMessage = 64;
// A connection that held this long earns a quick retry after it ends.
constexpr auto kSteadyConnection = std::chrono::seconds(30);

// The words for "state" in the status message. "offline" is not among them: it tells of the
// publisher's own connection and comes from Leave or the will.
std::string_view StateName(LiveStatus::State s) {
    switch (s) {
        case LiveStatus::State::Connecting:
            return "connecting";
        case LiveStatus::State::Connected:
            return "connected";
        case LiveStatus::State::WaitingToReconnect:
            return "reconnecting";
        case LiveStatus::State::Stopped:
            return "stopped";
    }
    return "stopped";
}

// A message is an export's JSON Lines row without its line end.
void AppendRow(std::string& out, const TableWriter& rows, std::span<const ExportCell> cells) {
    rows.AppendRow(out, cells);
    out.pop_back();
}

// A text as the terminal may show it: control characters as \xNN.
std::string Shown(std::string_view text) {
    return EscapedBytes(text);
}

}  // namespace

std::string MqttTarget::Shown() const {
    std::string url = tls ? "mqtts://" : "mqtt://";
    if (!user.empty()) url += novarik::Shown(user) + "@";
    url += host.find(':') != std::string::npos ? "[" + host + "]" : novarik::Shown(host);
    return url + ":" + std::to_string(port) + "/" + novarik::Shown(prefix);
}

std::optional<MqttTarget> ParseMqttUrl(std::string_view url, const std::string& station,
                                       std::string& error) {
    // Said without a password that was given in it after all, even one with a '/', '?' or '#'
    // (which ends the authority of a URL read strictly): up to the last '@'.
    std::string masked(url);
    if (const auto start = masked.find("://"); start != std::string::npos) {
        const auto at = masked.rfind('@');
        const auto colon = masked.find(':', start + 3);
        if (at != std::string::npos && at > start && colon < at)
            masked.replace(colon + 1, at - colon - 1, "...");
    }
    const std::string said = "--mqtt " + Shown(masked);
    const auto u = ParseUrl(url);
    if (!u) {
        error = said + ": not a URL (mqtt://[user@]HOST[:PORT][/PREFIX])";
        return std::nullopt;
    }
    MqttTarget t;
    const std::string& scheme = u->scheme;
    if (scheme == "mqtts") {
        t.tls = true;
        t.port = 8883;
    } else if (scheme != "mqtt") {
        error = said + ": the scheme is mqtt:// or mqtts://";
        return std::nullopt;
    }
    if (u->HasPassword()) {
        error = said +
                ": a password on the command line shows in the process list; give it in "
                "$NOVARIK_MQTT_PASSWORD or a file named by --mqtt-password-file";
        return std::nullopt;
    }
    if (u->query || u->fragment) {
        error = said + ": a topic prefix takes no '?' or '#'";
        return std::nullopt;
    }
    t.user = u->User();
    // MQTT takes a user name of UTF-8 without controls; one with them is a mistake to say now.
    if (NeedsShowing(t.user) || t.user.size() > 65535) {
        error = said + ": the user name holds a control character or a byte that is not UTF-8";
        return std::nullopt;
    }
    t.host = u->host.value_or("");
    if (t.host.empty()) {
        error = said + ": no host";
        return std::nullopt;
    }
    if (u->port) {
        unsigned port = 0;
        const char* end = u->port->data() + u->port->size();
        const auto [at, ec] = std::from_chars(u->port->data(), end, port);
        if (ec != std::errc() || at != end || port == 0 || port > 65535) {
            error = said + ": the port is 1 to 65535";
            return std::nullopt;
        }
        t.port = static_cast<int>(port);
    }
    std::string path = u->path;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    while (!path.empty() && path.back() == '/') path.pop_back();
    t.prefix = path.empty() ? "novarik/" + station : path;
    for (const unsigned char c : t.prefix)
        if (c < 0x20 || c == 0x7f || c == '+' || c == '#') {
            error = said + ": the topic prefix holds '+', '#' or a control character";
            return std::nullopt;
        }
    return t;
}

// The client's side: libmosquitto's handle, driven by a thread of ours so that a stop never
// waits on the broker, and the bookkeeping of what it still holds.
struct MqttPublisher::Client {
    // The parameters hide the members of the same name, and target has been moved from by the time
    // where is built, hence this->target. It also needs target to be declared before where.
    Client(MqttTarget target, std::string station, std::function<void(const std::string&)> say,
           MqttTiming timing)
        : target(std::move(target)),
          station(std::move(station)),
          say(std::move(say)),
          timing(timing),
          where(this->target.Shown()) {}

    // The thread must have ended by now, as it uses the handle. The handle is null when Start was
    // not called or gave up early.
    ~Client() {
        if (mosq != nullptr) Mosquitto().destroy(mosq);
    }

    // The constants up to where are read from several threads without the mutex.
    const MqttTarget target;
    const std::string station;
    const std::function<void(const std::string&)> say;
    const MqttTiming timing;
    const std::string where;
    // Set by Start before the thread begins and not changed afterwards.
    mosquitto* mosq = nullptr;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool connected = false;
    bool answered = false;         // the first attempt came to an end, either way
    std::optional<int> refusal;    // the broker's CONNACK code of the last refusal
    std::string lastSaid;          // not said again while it holds
    bool away = false;             // the broker's absence has been said
    std::map<int, bool> inFlight;  // message id: a sample's (QoS 0)?
    std::set<int> early;           // taken before publish returned its id
    std::size_t samplesInFlight = 0, messagesInFlight = 0;
    std::uint64_t droppedMessages = 0, droppedSamples = 0, droppedTold = 0;
    std::chrono::steady_clock::time_point droppedToldAt{};
    // The library's last error in its log (a TLS failure's reason); its own lock, since the
    // library may log from inside a call made with `mutex` held.
    mutable std::mutex errorMutex;
    std::string lastError;
    std::chrono::steady_clock::time_point connectedAt{};
    std::uint64_t published = 0;  // messages handed to the library, for what a broker may send
    LiveStatus status;
    bool statusDue = false;  // set once the link has told its first status
    std::uint64_t statusFrames = 0;
    std::chrono::steady_clock::time_point statusAt{};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::int64_t> lastHeard{-1};  // Unix seconds
    // The session's alarms by the highest level each reached, as the decode's summary counts
    // them.
    std::atomic<std::uint64_t> redAlarms{0}, yellowAlarms{0};

    std::string Topic(std::string_view leaf) const {
        return target.prefix + "/" + std::string(leaf);
    }

    // Said once for each time the broker is away.
    void Away(const std::string& line) {
        // Only an accepted connection clears the flag, so failed attempts in a row give one line,
        // even when their reasons differ.
        if (away) return;
        away = true;
        SayOnce(line);
    }

    std::string Why(int rc) const {
        // A connection the broker closed leaves no error of the system's ("Success").
        if (rc == MOSQ_ERR_ERRNO)
            return errno == 0 ? "the broker closed the connection" : std::strerror(errno);
        // The library's own text ("A TLS error occurred.") says nothing: its log said what.
        if (rc == MOSQ_ERR_TLS) {
            std::lock_guard lock(errorMutex);
            if (!lastError.empty()) return "TLS: " + lastError;
        }
        if (rc == MOSQ_ERR_KEEPALIVE) return "no answer for " + std::to_string(kKeepAlive) + " s";
        return Mosquitto().strerror(rc);
    }

    void SayOnce(const std::string& line) {
        // Only the line before is compared: "publishing to", "lost" and "publishing to" again are
        // all said, while the same refusal at every attempt is said once. Call it with the mutex
        // held.
        if (line == lastSaid) return;
        lastSaid = line;
        if (say) say(line);
    }

    // Hands a message to the client; never waits for the broker.
    void Publish(std::string_view leaf, std::string_view payload, bool sample,
                 bool retain = false) {
        {
            std::lock_guard lock(mutex);
            if (sample ? !connected || samplesInFlight >= timing.waitingSamples
                       : messagesInFlight >= timing.waitingMessages) {
                ++(sample ? droppedSamples : droppedMessages);
                return;
            }
        }
        int mid = 0;
        const std::string topic = Topic(leaf);
        const int rc =
            Mosquitto().publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                payload.data(), sample ? 0 : 1, retain);
        std::lock_guard lock(mutex);
        // A QoS 1 message the client cannot send yet is kept, and sent once it is connected.
        if (rc != MOSQ_ERR_SUCCESS && (sample || rc != MOSQ_ERR_NO_CONN)) {
            ++(sample ? droppedSamples : droppedMessages);
            return;
        }
        if (early.erase(mid) > 0) return;
        inFlight[mid] = sample;
        ++published;
        ++(sample ? samplesInFlight : messagesInFlight);
    }

    std::string StatusJson(std::string_view state) const {
        std::string out = "{\"state\":";
        AppendJsonText(out, state);
        out += ",\"station\":";
        AppendJsonText(out, station);
        out += ",\"tnc\":";
        AppendJsonText(out, status.endpoint);
        out += ",\"frames\":" + std::to_string(frames.load());
        out += ",\"last_heard\":";
        const std::int64_t heard = lastHeard.load();
        if (heard < 0)
            out += "null";
        else
            AppendJsonText(out, IsoTime(static_cast<std::uint32_t>(heard)));
        out += ",\"reason\":";
        if (status.reason.empty())
            out += "null";
        else
            AppendJsonText(out, status.reason);
        out += ",\"red_alarms\":" + std::to_string(redAlarms.load());
        out += ",\"yellow_alarms\":" + std::to_string(yellowAlarms.load());
        out += ",\"dropped_messages\":" + std::to_string(droppedMessages);
        out += ",\"dropped_samples\":" + std::to_string(droppedSamples) + "}";
        return out;
    }

    // The status when it changed, or every while as frames come; on the client's thread.
    void PublishStatusIfDue() {
        std::string json;
        {
            // The text is built under the lock but published after it, because Publish takes the
            // same mutex and it cannot be locked twice by one thread.
            std::lock_guard lock(mutex);
            if (!connected) return;
            const auto now = std::chrono::steady_clock::now();
            // New frames alone bring a status at most once every statusEvery. A change of the
            // link's state is sent at the next turn of the loop, however recent the last one was.
            const bool moved =
                frames.load() != statusFrames && now - statusAt >= timing.statusEvery;
            if (!statusDue && !moved) return;
            statusDue = false;
            statusFrames = frames.load();
            statusAt = now;
            json = StatusJson(StateName(status.state));
        }
        // Retained, so that a subscriber who comes later gets the latest status at once.
        Publish("status", json, false, true);
    }

    // At most every few seconds while messages are dropped (and once more at the end).
    void TellDropped(bool now = false) {
        std::lock_guard lock(mutex);
        const std::uint64_t dropped = droppedMessages + droppedSamples;
        if (dropped == droppedTold) return;
        const auto at = std::chrono::steady_clock::now();
        if (!now && at - droppedToldAt < kDroppedEvery) return;
        droppedToldAt = at;
        droppedTold = dropped;
        if (say)
            say("mqtt: " + where + ": " + std::to_string(droppedMessages) + " beacon and alarm, " +
                std::to_string(droppedSamples) +
                " sample messages dropped so far (the broker away or too slow)");
    }

    static void OnConnect(mosquitto*, void* self, int rc) {
        auto* c = static_cast<Client*>(self);
        std::unique_lock lock(c->mutex);
        c->answered = true;
        if (rc == 0) {
            c->connected = true;
            c->connectedAt = std::chrono::steady_clock::now();
            c->refusal.reset();
            c->away = false;
            c->statusDue = !c->status.endpoint.empty();
            c->SayOnce("mqtt: publishing to " + c->where);
        } else {
            c->refusal = rc;
            c->SayOnce("mqtt: " + c->where +
                       " refused the connection: " + Mosquitto().connackString(rc));
        }
        lock.unlock();
        c->changed.notify_all();
    }

    static void OnDisconnect(mosquitto*, void* self, int rc) {
        auto* c = static_cast<Client*>(self);
        std::unique_lock lock(c->mutex);
        // Read before Lost clears it: it tells a connection that broke ("lost") from one that
        // never came up ("cannot reach").
        const bool was = c->connected;
        c->Lost();
        // rc is 0 when the client itself asked to disconnect, which is no news.
        if (rc != 0 && !c->stopping && !c->refusal)
            c->Away("mqtt: " + std::string(was ? "lost " : "cannot reach ") + c->where + " (" +
                    c->Why(rc) + "); trying again");
        lock.unlock();
        c->changed.notify_all();
    }

    static void OnLog(mosquitto*, void* self, int level, const char* text) {
        if (level != MOSQ_LOG_ERR || text == nullptr) return;
        auto* c = static_cast<Client*>(self);
        std::lock_guard lock(c->errorMutex);
        c->lastError = std::string(text).substr(0, 300);
    }

    // The library calls this for a QoS 0 message once it is written out and for a QoS 1 message
    // once the broker has acknowledged it. Either way its place under the limit is free again.
    static void OnPublish(mosquitto*, void* self, int mid) {
        auto* c = static_cast<Client*>(self);
        std::lock_guard lock(c->mutex);
        const auto it = c->inFlight.find(mid);
        if (it == c->inFlight.end()) {
            c->early.insert(mid);
            return;
        }
        --(it->second ? c->samplesInFlight : c->messagesInFlight);
        c->inFlight.erase(it);
    }

    void Run() {
        const auto& m = Mosquitto();
        auto retry = timing.firstRetry;
        auto next = std::chrono::steady_clock::now();
        bool linked = false, first = true;
        bool dialling = false;  // the socket's connection not yet known to be made
        auto stopped = [this] {
            std::lock_guard lock(mutex);
            return stopping;
        };
        while (!stopped()) {
            if (!linked) {
                if (std::chrono::steady_clock::now() < next) {
                    std::unique_lock lock(mutex);
                    changed.wait_for(lock, std::chrono::milliseconds(100),
                                     [this] { return stopping; });
                    continue;
                }
                const int rc =
                    first ? m.connectAsync(mosq, target.host.c_str(), target.port, kKeepAlive)
                          : m.reconnectAsync(mosq);
                first = false;
                if (rc != MOSQ_ERR_SUCCESS) {
                    {
                        std::lock_guard lock(mutex);
                        answered = true;
                        Away("mqtt: cannot reach " + where + " (" + Why(rc) + "); trying again");
                    }
                    changed.notify_all();
                    next = std::chrono::steady_clock::now() + retry;
                    retry = std::min(retry * 2, timing.maxRetry);
                    continue;
                }
                linked = true;
                dialling = true;
            }
            int rc = m.loop(mosq, 100, 1);
            // The library does not notice a TLS connection the broker's machine refused: it
            // reads the dead socket for ever (a spin, and not a word). The socket says it.
            if (rc == MOSQ_ERR_SUCCESS && dialling) {
                if (const int fd = m.socket(mosq); fd >= 0) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 0) == 1) {
                        int error = 0;
                        socklen_t size = sizeof error;
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                        dialling = false;
                        // The library's reads may have taken the error already; the hang-up
                        // stays.
                        if (error == 0 && (p.revents & (POLLERR | POLLHUP)) != 0)
                            error = ECONNREFUSED;
                        if (error != 0) {
                            errno = error;
                            rc = MOSQ_ERR_ERRNO;
                        }
                    }
                }
            }
            if (rc != MOSQ_ERR_SUCCESS) {
                linked = false;
                {
                    std::lock_guard lock(mutex);
                    answered = true;
                    if (connected) Lost();
                    if (!refusal)
                        Away("mqtt: cannot reach " + where + " (" + Why(rc) + "); trying again");
                }
                changed.notify_all();
                next = std::chrono::steady_clock::now() + retry;
                retry = std::min(retry * 2, timing.maxRetry);
                continue;
            }
            bool up = false;
            {
                std::lock_guard lock(mutex);
                up = connected;
            }
            if (up && Flooded()) {
                // Treated as any failure: dropped, and dialled again after the backoff.
                m.disconnect(mosq);
                linked = false;
                {
                    std::lock_guard lock(mutex);
                    if (connected) Lost();
                }
                next = std::chrono::steady_clock::now() + retry;
                retry = std::min(retry * 2, timing.maxRetry);
                continue;
            }
            if (up) {
                // Back to a quick retry only once a connection has held for a while: a broker
                // that takes connections and drops them is dialled ever more slowly.
                if (std::chrono::steady_clock::now() - connectedAt >= kSteadyConnection)
                    retry = timing.firstRetry;
                PublishStatusIfDue();
                TellDropped();
            }
        }
        Leave(linked);
    }

    // A broker sends a publisher only acknowledgements, a few bytes a message: one that sends
    // more (a PUBLISH that claims 268 MB, say) would have the library hold all of it, since it
    // bounds what it takes only as a broker. What came over the socket tells, whatever TLS.
    bool Flooded() {
        const int fd = Mosquitto().socket(mosq);
        if (fd < 0) return false;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
            return false;
        std::uint64_t allowed = 0;
        {
            std::lock_guard lock(mutex);
            allowed = kBrokerBytes + kBrokerBytesPerMessage * published;
        }
        if (info.tcpi_bytes_received <= allowed) return false;
        std::lock_guard lock(mutex);
        SayOnce("mqtt: " + where + " sent " + std::to_string(info.tcpi_bytes_received / 1024) +
                " KB where a publisher gets only acknowledgements; the connection is dropped");
        away = true;
        return true;
    }

    // The connection has ended: what the client had not written of the samples is gone with it.
    // With the mutex held.
    void Lost() {
        connected = false;
        // Only samples go: the client does not send QoS 0 messages again. The QoS 1 entries stay,
        // since it keeps those and sends them after reconnecting, when OnPublish will look for
        // them.
        for (auto it = inFlight.begin(); it != inFlight.end();)
            if (it->second) {
                it = inFlight.erase(it);
                ++droppedSamples;
            } else {
                ++it;
            }
        samplesInFlight = 0;
    }

    // Says "offline" and leaves, giving the broker at most a second to take what waits.
    void Leave(bool linked) {
        const auto& m = Mosquitto();
        bool up = false;
        {
            std::lock_guard lock(mutex);
            up = linked && connected;
        }
        // One deadline for both loops below, so the goodbye cannot take a second second.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        if (up) {
            std::string json;
            {
                std::lock_guard lock(mutex);
                // A clean disconnect makes the broker discard the will, so "offline" has to be
                // published here or the last retained status would stand.
                json = StatusJson("offline");
            }
            int mid = 0;
            const std::string topic = Topic("status");
            // Sent directly and not through Publish, which would drop it when the queue is full.
            // It is then counted like any other message, so the loop below waits for its
            // acknowledgement too.
            if (m.publish(mosq, &mid, topic.c_str(), static_cast<int>(json.size()), json.data(), 1,
                          true) == MOSQ_ERR_SUCCESS) {
                std::lock_guard lock(mutex);
                if (early.erase(mid) == 0) {
                    inFlight[mid] = false;
                    ++messagesInFlight;
                }
            }
            // Ends when nothing waits for an acknowledgement, when the connection is gone or when
            // the time is up.
            while (std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard lock(mutex);
                    if (messagesInFlight == 0 || !connected) break;
                }
                if (m.loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
            }
            // The loop still has to run after this until OnDisconnect clears connected, or until
            // the time is up.
            m.disconnect(mosq);
            while (std::chrono::steady_clock::now() < until) {
                {
                    std::lock_guard lock(mutex);
                    if (!connected) break;
                }
                if (m.loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
            }
        }
        std::lock_guard lock(mutex);
        // What was not acknowledged counts as dropped, also when the broker was never reached.
        // Stop tells the total after the thread has ended.
        if (messagesInFlight > 0) {
            droppedMessages += messagesInFlight;
            messagesInFlight = 0;
        }
    }
};

MqttPublisher::MqttPublisher(MqttTarget target, std::string station,
                             std::function<void(const std::string&)> say, MqttTiming timing)
    : client_(std::make_unique<Client>(std::move(target), std::move(station), std::move(say),
                                       timing)) {}

// The thread works on the client, so it has to be joined before client_ is destroyed.
MqttPublisher::~MqttPublisher() {
    Stop();
}

std::string MqttPublisher::Start() {
    Client& c = *client_;
    const std::string said = "--mqtt " + c.where;
    try {
        Mosquitto();
    } catch (const std::exception& e) {
        return said + ": " + e.what();
    }
    const auto& m = Mosquitto();
    // An unknown host is a mistake to say now, not a broker to wait for.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(c.target.host.c_str(), nullptr, &hints, &found); rc != 0)
        return said + ": cannot find the host (" + ::gai_strerror(rc) + ")";
    ::freeaddrinfo(found);
    const std::string id = "novarik-" + c.station + "-" + std::to_string(::getpid());
    c.mosq = m.create(id.c_str(), true, &c);
    if (c.mosq == nullptr) return said + ": " + std::strerror(errno);
    m.threadedSet(c.mosq, true);
    m.intOption(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // QoS 1 messages in flight at once, each waiting for its acknowledgement: the default of 20
    // holds a burst of beacons to a round trip per 20 messages.
    m.intOption(c.mosq, MOSQ_OPT_SEND_MAXIMUM, kInFlight);
    if (!c.target.user.empty() && m.usernamePwSet(c.mosq, c.target.user.c_str(),
                                                  c.target.password ? c.target.password->c_str()
                                                                    : nullptr) != MOSQ_ERR_SUCCESS)
        return said + ": the user name or password is too long";
    const std::string status = c.Topic("status");
    if (m.pubTopicCheck(status.c_str()) != MOSQ_ERR_SUCCESS)
        return said + ": not a topic an MQTT broker takes";
    m.willSet(c.mosq, status.c_str(), static_cast<int>(kOffline.size()), kOffline.data(), 1, true);
    if (c.target.tls && m.intOption(c.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1) != MOSQ_ERR_SUCCESS)
        return said + ": TLS is not available";
    m.connectCallbackSet(c.mosq, &Client::OnConnect);
    m.disconnectCallbackSet(c.mosq, &Client::OnDisconnect);
    m.publishCallbackSet(c.mosq, &Client::OnPublish);
    m.logCallbackSet(c.mosq, &Client::OnLog);
    c.thread = std::thread([&c] { c.Run(); });
    std::unique_lock lock(c.mutex);
    c.changed.wait_for(lock, c.timing.firstAnswer, [&c] { return c.answered; });
    // A broker that turns the station away for its name or password will not change its mind.
    if (c.refusal && (*c.refusal == 4 || *c.refusal == 5)) {
        const std::string why = m.connackString(*c.refusal);
        lock.unlock();
        Stop();
        return said + ": the broker refused the connection: " + why;
    }
    if (!c.answered) c.SayOnce("mqtt: " + c.where + " has not answered yet; trying on");
    return {};
}

void MqttPublisher::Status(const LiveStatus& status) {
    {
        std::lock_guard lock(client_->mutex);
        client_->status = status;
        client_->statusDue = true;
    }
    // Published now, from the link's own thread, so that it comes before the beacons of the
    // connection it tells of (the client's thread would publish it only at its next turn).
    client_->PublishStatusIfDue();
    client_->changed.notify_all();
}

void MqttPublisher::Stop() {
    Client& c = *client_;
    {
        std::lock_guard lock(c.mutex);
        c.stopping = true;
    }
    c.changed.notify_all();
    if (c.thread.joinable()) {
        c.thread.join();
        c.TellDropped(true);
    }
}

std::uint64_t MqttPublisher::DroppedMessages() const {
    std::lock_guard lock(client_->mutex);
    return client_->droppedMessages;
}

void MqttPublisher::Begin(const RunStart&, std::span<AppendBuffer* const>) {
    samples_.clear();
}

void MqttPublisher::OnFrame(const FrameRecord& f) {
    // What has gathered belongs to the frame before, so it is sent before this one's samples
    // begin.
    FlushSamples();
    // Kept for the beacons that follow, whose rows carry the offset of their frame.
    frameOffset_ = f.offset;
    if (CountedAsFrame(f)) {
        client_->frames.fetch_add(1, std::memory_order_relaxed);
        // The clock at the moment of decoding, not a time from the record.
        client_->lastHeard.store(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
    }
}

// line_ is cleared and used again to spare an allocation for each message. AlarmEvent uses it as
// well, so the two must not run at the same time.
void MqttPublisher::OnBeacon(const BeaconRecord& b) {
    static const TableWriter kRows(ExportFormat::Jsonl, kBeaconColumns);
    line_.clear();
    AppendRow(line_, kRows, BeaconCells(b, frameOffset_, texts_));
    client_->Publish("beacon", line_, false);
}

void MqttPublisher::OnSample(const SampleRecord& s) {
    static const TableWriter kRows(ExportFormat::Jsonl, kSampleColumns);
    // A frame's samples come between its OnFrame and the next one's, which sends them.
    samples_ += samples_.empty() ? "[" : ",";
    AppendRow(samples_, kRows, SampleCells(s, texts_));
}

// Makes one message of a frame's samples, a JSON array: two rows become [{...},{...}]. With no
// samples nothing is sent, not even an empty array.
void MqttPublisher::FlushSamples() {
    if (samples_.empty()) return;
    samples_ += "]";
    client_->Publish("samples", samples_, true);
    samples_.clear();
}

void MqttPublisher::Idle() {
    // Without this the samples of the last frame before a pause would wait until the next frame
    // came.
    FlushSamples();
}

void MqttPublisher::End() {
    FlushSamples();
}

void MqttPublisher::AlarmEvent(std::string_view event, const Alarm& a, const AlarmStep* step) {
    static const TableWriter kRows(ExportFormat::Jsonl, kAlarmColumns);
    // The event and the level the alarm is at now ("ok" once it has cleared), when it came and
    // the value and limit that brought it (none for a clearing or an end), then its row.
    line_ = "{\"event\":";
    AppendJsonText(line_, event);
    line_ += ",\"level_now\":";
    AppendJsonText(line_, LevelName(a.now));
    const std::uint32_t at = step ? step->time : a.clearedTime.value_or(a.highest.time);
    line_ += ",\"event_time\":";
    AppendJsonText(line_, IsoTime(at));
    line_ += ",\"event_value\":";
    if (step && std::isfinite(step->value))
        AppendNumber(line_, step->value);
    else
        line_ += "null";
    line_ += ",\"event_limit\":";
    if (step && std::isfinite(step->limit))
        AppendNumber(line_, step->limit);
    else
        line_ += "null";
    line_ += ",";
    const std::size_t row = line_.size();
    AppendRow(line_, kRows, AlarmCells(a, alarmTexts_));
    line_.erase(row, 1);  // the row's own opening brace
    client_->Publish("alarm", line_, false);
}

void MqttPublisher::Raised(const Alarm& a) {
    (a.now == Level::Red ? client_->redAlarms : client_->yellowAlarms).fetch_add(1);
    const AlarmStep raised{a.level, a.time, a.frame, a.value, a.limit};
    AlarmEvent("raised", a, &raised);
}

void MqttPublisher::LevelChanged(const Alarm& a, const AlarmStep& step) {
    // A yellow alarm that first reaches red counts as red from now on.
    if (step.level == Level::Red && a.highest.level == Level::Red &&
        a.highest.time == step.time && a.highest.frame == step.frame && a.level != Level::Red) {
        client_->yellowAlarms.fetch_sub(1);
        client_->redAlarms.fetch_add(1);
    }
    AlarmEvent("level", a, &step);
}

void MqttPublisher::Ended(const Alarm& a) {
    AlarmEvent(a.passEnded ? "ended" : "cleared", a, nullptr);
}

}  // namespace novarik
