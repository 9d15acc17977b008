// SPDX-License-Identifier: GPL-3.0-or-later
// Live decoding from a KISS server on loopback: frames per second sustained, and the delay
// from a beacon frame's last byte leaving the server to its report entry being in the file.
// With --mqtt URL (a broker on this machine) the beacons are also published, and the delay is
// to the message reaching a subscriber.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "live/capture.hpp"
#include "live/live_session.hpp"
#include "live/live_source.hpp"
#include "mqtt/mqtt_publisher.hpp"
#include "run/decode_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Layout-21 beacons that differ only in their time, so every report entry has the same size.
Bytes BeaconFrame(std::uint32_t time) {
    // 45 bytes before framing: 7 fixed, 4 of time with the low byte first, 12 characters and 22
    // more that are the same in each frame.
    Bytes f{0x00, 0x0A, 0x0B, 21, 0x00, 0x8C, 0x00};
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(time >> (8 * i)));
    for (char c : std::string("NOVARIK-1B  ")) f.push_back(static_cast<std::uint8_t>(c));
    for (int i = 0; i < 22; ++i) f.push_back(i == 18 ? 0x7B : i == 19 ? 0x0C : 0x01);
    Bytes k{0xC0};
    for (std::uint8_t b : f) {
        // A 0xC0 inside the frame would end it early, so it and the escape byte 0xDB go out as
        // pairs. The first time sent is 0x69B531A0; 32 frames later its low byte is 0xC0 and goes
        // out as DB DC, making 48 bytes instead of 47.
        if (b == 0xC0) k.insert(k.end(), {0xDB, 0xDC});
        else if (b == 0xDB) k.insert(k.end(), {0xDB, 0xDD});
        else k.push_back(b);
    }
    k.push_back(0xC0);
    return k;
}

// What one Run measured, with the totals counted from just before the first send.
struct Result {
    // Until the last message at the subscriber with MQTT, otherwise until the last report entry on
    // disk.
    double seconds = 0;
    // One per frame that came, in sending order; left empty when messages were dropped.
    std::vector<double> delaysMs;
    std::uint64_t dropped = 0;  // beacon messages the publisher dropped
    double decoded = 0;         // seconds until the last report entry was on disk
};

// A subscriber to the bench's beacon messages: when each came.
class Arrivals {
  public:
    // times_ gets its full size before the network thread starts, so the callback writes into
    // fixed slots and never moves the vector under a reader.
    Arrivals(const novarik::MqttTarget& t, int frames) : times_(static_cast<std::size_t>(frames)) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        if (!t.user.empty())
            mosquitto_username_pw_set(mosq_, t.user.c_str(),
                                      t.password ? t.password->c_str() : nullptr);
        const std::string topic = t.prefix + "/beacon";
        mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message*) {
            auto* a = static_cast<Arrivals*>(self);
            // The slot is filled before the count goes up, so a reader that sees n + 1 finds slot
            // n written. Messages past the last slot are counted but not timed.
            const std::size_t n = a->count_.load();
            if (n < a->times_.size()) a->times_[n] = Clock::now();
            a->count_ = n + 1;
        });
        mosquitto_connect(mosq_, t.host.c_str(), t.port, 30);
        mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
        mosquitto_loop_start(mosq_);
        // Gives the broker time to take the subscription before the first beacon is published.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Arrivals() {
        // Disconnecting ends the network loop, which lets the unforced stop join its thread; only
        // then may the client that the callback runs on be freed.
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    std::size_t Count() const { return count_; }
    Clock::time_point At(std::size_t i) const { return times_[i]; }

  private:
    mosquitto* mosq_ = nullptr;
    std::vector<Clock::time_point> times_;
    std::atomic<std::size_t> count_{0};
};

// Sends `frames` beacons at `rate` per second (0: as fast as it can) and watches the report.
Result Run(int frames, int rate, const std::optional<novarik::MqttTarget>& mqtt) {
    char dirTemplate[] = "/tmp/novarik-live-bench-XXXXXX";
    const std::string dir = ::mkdtemp(dirTemplate);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    // The address was bound with port 0, so the system chose a free port; getsockname reads it
    // back for the endpoint below.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    novarik::CaptureOptions options;
    options.station = "BENCH";
    options.directory = dir;
    // Declared before the source, whose callbacks hold a reference to it.
    novarik::LiveCapture capture(options);
    std::string error;
    novarik::LiveSource source(
        *novarik::ParseEndpoint("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 0, error),
        {[&](std::span<const std::uint8_t> b) { capture.OnBytes(b); },
         [&] { capture.OnConnected(); }, {}});
    std::unique_ptr<novarik::MqttPublisher> publisher;
    std::unique_ptr<Arrivals> arrivals;
    if (mqtt) {
        publisher = std::make_unique<novarik::MqttPublisher>(*mqtt, "BENCH", nullptr);
        if (const std::string problem = publisher->Start(); !problem.empty()) {
            std::fprintf(stderr, "%s\n", problem.c_str());
            std::exit(1);
        }
        arrivals = std::make_unique<Arrivals>(*mqtt, frames);
    }
    std::string report;
    std::thread decoder([&] {
        novarik::RunControl control;
        novarik::CaptureHooks hooks;
        // The publisher joins the run as a sink here, so the same decoding feeds the report and
        // the broker.
        hooks.begin = [&report, &publisher](const novarik::Capture& c, novarik::RunOptions& run) {
            report = novarik::BaseNameOf(c.path) + ".txt";
            if (publisher) run.sinks.push_back(publisher.get());
        };
        novarik::DecodeCaptures(capture, {}, control, hooks, std::chrono::milliseconds(20));
    });

    // Waits for the source to connect, so that the connection isn't part of the times measured
    // from start.
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(frames));
    std::vector<Clock::time_point> onDisk(static_cast<std::size_t>(frames));
    std::atomic<bool> sending{true};
    // Entries on disk, seen by the rule that ends each one, read as the file grows.
    std::thread watcher([&] {
        const std::string rule(61, '=');
        std::string tail;
        int fd = -1;
        int seen = 0;
        char buf[1 << 16];
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        while (seen < frames && Clock::now() < giveUp) {
            if (fd < 0 && !report.empty()) fd = ::open(report.c_str(), O_RDONLY);
            const ssize_t n = fd < 0 ? 0 : ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const auto now = Clock::now();
            tail.append(buf, static_cast<std::size_t>(n));
            std::size_t at = 0;
            while ((at = tail.find(rule, at)) != std::string::npos && seen < frames) {
                onDisk[static_cast<std::size_t>(seen++)] = now;
                at += rule.size();
            }
            // Keeps the last 61 characters in case a rule is split between reads: with 40 of its
            // signs here, the next 21 complete it.
            tail.erase(0, tail.size() > rule.size() ? tail.size() - rule.size() : 0);
            // What is kept can be a whole rule, which has been counted already; clearing it keeps
            // the next read from counting it twice.
            if (tail.find(rule) != std::string::npos) tail.clear();
        }
        if (fd >= 0) ::close(fd);
    });
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        // Each send has its place counted from start, so a late one doesn't push back the rest:
        // frame 2500 at 1000/s is due at 2.5 s. The LL keeps the product in 64 bits; frame 4999
        // would overflow a 32-bit int.
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
        const Bytes f = BeaconFrame(1773482400u + static_cast<std::uint32_t>(i));
        ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
        // Taken after send returns, so the delays leave out the time spent in the call.
        sent[static_cast<std::size_t>(i)] = Clock::now();
    }
    sending = false;
    // After the join onDisk belongs to this thread alone and can be read without a lock.
    watcher.join();
    Result r;
    r.decoded = std::chrono::duration<double>(onDisk.back() - start).count();
    if (arrivals) {
        // Every message, or what came within 60 s of the last frame on disk.
        const auto giveUp = Clock::now() + std::chrono::seconds(60);
        // A message either arrives or is dropped, so the two counts together reach frames when
        // nothing is outstanding.
        while (arrivals->Count() + publisher->DroppedMessages() <
                   static_cast<std::size_t>(frames) &&
               Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.dropped = publisher->DroppedMessages();
        // The count can pass the number of slots, so it is cut to what At can return.
        const std::size_t came = std::min(arrivals->Count(), static_cast<std::size_t>(frames));
        r.seconds =
            came == 0 ? 0 : std::chrono::duration<double>(arrivals->At(came - 1) - start).count();
        // Dropped messages leave the order of the rest unknown: delays only when none was.
        if (r.dropped == 0)
            for (std::size_t i = 0; i < came; ++i)
                r.delaysMs.push_back(
                    std::chrono::duration<double, std::milli>(arrivals->At(i) - sent[i]).count());
    } else {
        r.seconds = std::chrono::duration<double>(onDisk.back() - start).count();
        for (int i = 0; i < frames; ++i)
            r.delaysMs.push_back(
                std::chrono::duration<double, std::milli>(onDisk[static_cast<std::size_t>(i)] -
                                                          sent[static_cast<std::size_t>(i)])
                    .count());
    }
    ::close(fd);
    // The order follows the data: no more bytes, then the end of the capture, then the decoder,
    // and the publisher last because the decoder's run uses it as a sink until the join.
    source.Stop();
    capture.Stop();
    decoder.join();
    if (publisher) publisher->Stop();
    ::close(listener);
    std::system(("rm -rf " + dir).c_str());
    return r;
}

// Takes the value at the rounded-down rank: of 5000 delays, p = 0.99 gives 4949.01 and so the
// 4950th smallest, and p = 1 the largest. An empty list, as after dropped messages, gives 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<novarik::MqttTarget> mqtt;
    if (argc == 3 && std::string(argv[1]) == "--mqtt") {
        std::string error;
        mqtt = novarik::ParseMqttUrl(argv[2], "BENCH", error);
        if (!mqtt) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        // The password comes from the environment, as the URL form in the usage text has no place
        // for one.
        if (const char* p = std::getenv("NOVARIK_MQTT_PASSWORD")) mqtt->password = p;
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: live_bench [--mqtt mqtt://[USER@]HOST[:PORT][/PREFIX]]\n");
        return 2;
    }
    const char* to = mqtt ? "the message at the subscriber" : "the report on disk";
    // The steady rate gives the delays; the burst below gives the throughput, because its delays
    // would mostly measure waiting in the queue.
    const Result paced = Run(5000, 1000, mqtt);
    std::printf(
        "paced:    5000 beacon frames at 1000/s: delay to %s median %.1f ms, "
        "99%% %.1f ms, max %.1f ms%s\n",
        to, Percentile(paced.delaysMs, 0.5), Percentile(paced.delaysMs, 0.99),
        Percentile(paced.delaysMs, 1.0),
        paced.dropped ? (", " + std::to_string(paced.dropped) + " dropped").c_str() : "");
    const Result burst = Run(200000, 0, mqtt);
    if (mqtt)
        std::printf(
            "burst:    200000 beacon frames decoded in %.2f s (%.0f frames/s); %llu "
            "messages at the subscriber in %.2f s (%.0f/s), %llu dropped\n",
            burst.decoded, 200000 / burst.decoded,
            static_cast<unsigned long long>(200000 - burst.dropped), burst.seconds,
            static_cast<double>(200000 - burst.dropped) / burst.seconds,
            static_cast<unsigned long long>(burst.dropped));
    else
        std::printf("burst:    200000 beacon frames in %.2f s: %.0f frames/s sustained\n",
                    burst.seconds, 200000 / burst.seconds);
    std::printf("live%s: %.0f %s/s, delay median %.1f ms, 99%% %.1f ms at 1000 frames/s\n",
                mqtt ? " with MQTT" : "",
                static_cast<double>(200000 - burst.dropped) / burst.seconds,
                mqtt ? "messages" : "frames", Percentile(paced.delaysMs, 0.5),
                Percentile(paced.delaysMs, 0.99));
    return 0;
}
