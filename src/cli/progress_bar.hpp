// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <string>

#include "run/decode_run.hpp"

namespace novarik {

// A run's progress on a terminal, after the first half second, for one log at a time; gone
// when the bar is.
class ProgressBar {
  public:
    ProgressBar(bool shown, std::string name);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Show(const RunProgress& progress);

  private:
    bool shown_;
    std::string name_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool drawn_ = false;
};

}  // namespace novarik
