#pragma once

#include <signal.h>

#include <chrono>
#include <string>

#include "cli/commands.hpp"
#include "decoding/decode_host.hpp"

namespace novarik {

// Hosts runs for the batch decoder: a fixed option, a progress bar on a terminal, and a stop
// when SIGINT or SIGTERM arrives (both are blocked by main() and taken by the console).
class CliHost final : public DecodeHost {
  public:
    CliHost(bool writeTelemetryLog, bool progressBar, cli::Console& console);

    void BeginLog(const std::string& name);
    bool PollStop() { return console_.PollStop() != 0; }

    bool WriteTlmFileOption() const override { return writeTelemetryLog_; }
    void SetBusyPointer(bool busy) override;
    void SetHeaderText(const std::string&) override {}
    bool ProcessPendingEvents(const RunProgress& progress) override;
    void SetSelectorMaximum(std::uint64_t) override {}
    void ShowFrame(std::uint64_t) override {}
    void FillVoltageChart() override {}

  private:
    void ClearBar();

    bool writeTelemetryLog_;
    bool progressBar_;
    cli::Console& console_;
    std::string name_;
    std::chrono::steady_clock::time_point start_;
    bool barShown_ = false;
};

}  // namespace novarik
