// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A KISS server of the test's own on a free loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace novarik::test {

// What one connection of the server does: send these chunks, then close or go silent.
struct Connection {
    std::vector<Bytes> chunks;
    bool hangAfter = false;  // keep the connection open and say nothing more
};

// A KISS server on a free loopback port that serves the connections in turn.
class KissServer {
  public:
    explicit KissServer(std::vector<Connection> connections)
        : connections_(std::move(connections)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~KissServer() {
        done_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
        for (int fd : hung_) ::close(fd);
    }
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    bool Finished() const { return finished_; }

  private:
    void Serve() {
        for (const Connection& c : connections_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            for (const Bytes& chunk : c.chunks) {
                if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
                // Small pauses let the chunks arrive as separate reads.
                if (chunk.size() < 64) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            if (c.hangAfter)
                hung_.push_back(fd);
            else
                ::close(fd);
        }
        finished_ = true;
    }

    std::vector<Connection> connections_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> hung_;
    std::atomic<bool> done_{false}, finished_{false};
};

}  // namespace novarik::test
