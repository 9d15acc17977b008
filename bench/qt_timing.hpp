// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Timing for the window benchmarks: how long a piece of work takes, in milliseconds.

#include <QElapsedTimer>

#include <utility>

namespace novarik::bench {

template <typename F>
double Millis(F&& f) {
    QElapsedTimer timer;
    timer.start();
    std::forward<F>(f)();
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

}  // namespace novarik::bench
