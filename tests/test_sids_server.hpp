// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A SiDS telemetry server of the test's own on a loopback port.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace novarik::test {

// A server that reads a request as SatNOGS DB does and answers as it is told: 201 for good
// frames, 400 with a reason for planted bad ones, 503 for the first `failures` requests.
class SidsServer {
  public:
    struct Request {
        std::map<std::string, std::string> body, query;
    };
    std::atomic<int> failures{0};  // the first requests answered 503
    // A frame the server refuses for good (400), by its hex.
    void Refuse(const std::string& frame) {
        std::lock_guard lock(mutex_);
        badFrames_.insert(frame);
    }
    std::atomic<int> slowMs{0};  // each answer takes this long
    std::atomic<int> arrived{0};  // requests come in, answered or not

    // On a free port, or on this one.
    explicit SidsServer(int port = 0) {
        server_.Post("/api/telemetry/",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         ++arrived;
                         for (int waited = 0; waited < slowMs.load() && !closing_; waited += 2)
                             std::this_thread::sleep_for(std::chrono::milliseconds(2));
                         Request r;
                         httplib::Params body, query;
                         httplib::detail::parse_query_text(req.body, body);
                         const auto q = req.target.find('?');
                         if (q != std::string::npos)
                             httplib::detail::parse_query_text(req.target.substr(q + 1), query);
                         r.body.insert(body.begin(), body.end());
                         r.query.insert(query.begin(), query.end());
                         std::lock_guard lock(mutex_);
                         ++requests_;
                         if (failures > 0) {
                             --failures;
                             res.status = 503;
                             return;
                         }
                         if (badFrames_.count(r.body["frame"]) > 0) {
                             res.status = 400;
                             res.set_content("frame not decodable", "text/plain");
                             return;
                         }
                         taken_.push_back(std::move(r));
                         res.status = 201;
                     });
        port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1")
                          : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A server stopped before it listens would listen for ever.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SidsServer() {
        closing_ = true;
        server_.stop();
        thread_.join();
    }
    int Port() const { return port_; }
    std::string Url() const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/api/telemetry/";
    }
    std::vector<Request> Taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    int Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    httplib::Server server_;
    std::atomic<bool> closing_{false};
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Request> taken_;
    std::set<std::string> badFrames_;
    int requests_ = 0;
};

}  // namespace novarik::test
