// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace novarik {

// Many logs at once with their outcomes in order: work(i) runs for every i < count on up to
// `jobs` threads of its own, and take(i, outcome) gets each outcome on the calling thread in
// the order of i, as soon as it and all before it are done. While it waits, the calling thread
// calls idle() about every `tick`.
template <typename Work, typename Take, typename Idle>
void RunInOrder(std::size_t count, unsigned jobs, Work work, Take take, Idle idle,
                std::chrono::milliseconds tick = std::chrono::milliseconds(50)) {
    using Outcome = decltype(work(std::size_t{}));
    std::vector<std::optional<Outcome>> outcomes(count);
    std::mutex mutex;
    std::condition_variable done;
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            Outcome o = work(i);
            std::lock_guard lock(mutex);
            outcomes[i].emplace(std::move(o));
            done.notify_all();
        }
    };
    const unsigned threads =
        static_cast<unsigned>(std::clamp<std::size_t>(count, 1, std::max(1u, jobs)));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads && t < count; ++t) workers.emplace_back(worker);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<Outcome> o;
        {
            std::unique_lock lock(mutex);
            while (!done.wait_for(lock, tick, [&] { return outcomes[i].has_value(); })) {
                lock.unlock();
                idle();
                lock.lock();
            }
            o = std::move(outcomes[i]);
        }
        take(i, std::move(*o));
    }
    for (std::thread& w : workers) w.join();
}

}  // namespace novarik
