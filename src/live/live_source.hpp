// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A TNC's KISS stream, received live: a TCP client (software modems, gr-satellites'
// --kiss_server) or a serial port (hardware TNCs). It reconnects by itself, with a growing
// pause, and says what it is doing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace novarik {

struct LiveEndpoint {
    bool serial = false;
    std::string host, port;  // TCP
    std::string device;      // serial
    unsigned baud = 9600;

    std::string Name() const { return serial ? device : host + ":" + port; }
};

// "host:port", "[v6addr]:port" or a device path ("/dev/ttyUSB0"); empty error when it parses.
std::optional<LiveEndpoint> ParseEndpoint(const std::string& text, unsigned baud,
                                          std::string& error);

struct LiveStatus {
    enum class State { Connecting, Connected, WaitingToReconnect, Stopped } state =
        State::Connecting;
    std::string endpoint;
    std::string reason;  // why the last connection ended or failed
    bool everConnected = false;  // a stop before any connection says so, not "disconnected"
    std::chrono::milliseconds retryIn{0};
    // KISS frames received since the start; a session that decodes them shows its own count
    // here (FrameCounter), the frames an import would store.
    std::uint64_t frames = 0;
    std::optional<std::chrono::steady_clock::time_point> lastFrame;

    std::string Text() const;  // one line for a status bar or a terminal
};

struct LiveTiming {
    std::chrono::milliseconds firstRetry{1000};
    std::chrono::milliseconds maxRetry{30000};
    // A connection that brings nothing for this long is taken as dead (0: never). TCP
    // keepalive finds a vanished peer by itself.
    std::chrono::milliseconds silence{0};
};

class LiveSource {
  public:
    struct Callbacks {
        // Bytes as they come, on the source's thread.
        std::function<void(std::span<const std::uint8_t>)> bytes;
        // A new connection is up: whatever came before it ended mid-frame or not at all.
        std::function<void()> connected;
        std::function<void(const LiveStatus&)> status;
    };

    LiveSource(LiveEndpoint endpoint, Callbacks callbacks, LiveTiming timing = {});
    ~LiveSource();
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    // Ends the connection and the thread; no callback comes after it returns.
    void Stop();
    LiveStatus Status() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace novarik
