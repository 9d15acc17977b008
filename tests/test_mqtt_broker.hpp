// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// An MQTT broker of the test's own (Debian's mosquitto) and a subscriber to what it is sent.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace novarik::test {

// Debian's mosquitto on a free loopback port of a folder of the test's own, stopped at the end.
// A broker that keeps its sessions, so that a subscriber misses nothing across a restart.
class Broker {
  public:
    explicit Broker(const test::TempDir& dir, const std::string& access = "allow_anonymous true\n")
        : dir_(dir) {
        port_ = FreePort();
        test::WriteFile(dir / "mosquitto.conf",
                        "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                            "persistence true\npersistence_location " + dir.Path().string() +
                            "/\n" + (::geteuid() == 0 ? "user root\n" : "") + access);
        problem = Start();
    }
    ~Broker() { Stop(); }
    // A loopback port nobody listens on now.
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        ::close(fd);
        return ntohs(addr.sin_port);
    }

    int Port() const { return port_; }
    std::string Url(const std::string& userAt = {}) const {
        return "mqtt://" + userAt + "127.0.0.1:" + std::to_string(port_) + "/station";
    }
    // Why it did not start, or empty.
    std::string problem;
    std::string Start() {
        if (!std::filesystem::exists(kMosquitto))
            return std::string(kMosquitto) + " is needed (scripts/deps)";
        // Made before fork: the child only opens, dups and execs.
        const std::string logPath = dir_ / "broker.log";
        const std::string config = dir_ / "mosquitto.conf";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execl(kMosquitto, kMosquitto, "-c", config.c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once it accepts.
        for (int i = 0; i < 200; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<std::uint16_t>(port_));
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (up) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return "the broker did not start: " + test::ReadFile(dir_ / "broker.log");
    }
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    static constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
    const test::TempDir& dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A subscriber to station/# that keeps its session (QoS 1) across a broker's restart.
class Subscriber {
  public:
    explicit Subscriber(int port, const char* user = nullptr, const char* password = nullptr)
        : port_(port) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new("novarik-test-subscriber", false, this);
        mosquitto_username_pw_set(mosq_, user, password);
        mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "station/#", 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Subscriber*>(self)->subscribed_ = true;
        });
        mosquitto_message_callback_set(
            mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
                auto* s = static_cast<Subscriber*>(self);
                std::lock_guard lock(s->mutex_);
                s->messages_.push_back(
                    {m->topic, std::string(static_cast<const char*>(m->payload),
                                           static_cast<std::size_t>(m->payloadlen))});
            });
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect(mosq_, "127.0.0.1", port_, 30);
        mosquitto_loop_start(mosq_);
        for (int i = 0; i < 200 && !subscribed_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool Subscribed() const { return subscribed_; }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    // The payloads of a topic's messages so far.
    std::vector<std::string> Of(const std::string& topic) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [t, payload] : messages_)
            if (t == topic) out.push_back(payload);
        return out;
    }
    // The topics of every message so far, in the order they came.
    std::vector<std::string> Topics() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& m : messages_) out.push_back(m.first);
        return out;
    }
    // Waits until `topic` has `count` messages, or 20 s.
    std::vector<std::string> Await(const std::string& topic, std::size_t count) {
        for (int i = 0; i < 400 && Of(topic).size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return Of(topic);
    }

  private:
    int port_;
    mosquitto* mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

}  // namespace novarik::test
