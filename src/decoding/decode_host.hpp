#pragma once

#include <cstdint>
#include <string>

namespace novarik {

struct RunProgress {
    std::uint64_t bytesRead = 0;
    std::uint64_t totalBytes = 0;  // 0 when the size is unknown
};

// What a decoding run needs from whoever hosts it: the window, the batch decoder or a test.
class DecodeHost {
  public:
    virtual ~DecodeHost() = default;

    // The Write TLM File option, read at the start of the run and before every line.
    virtual bool WriteTlmFileOption() const = 0;
    virtual void SetBusyPointer(bool busy) = 0;
    // The beacon's character field, during the run.
    virtual void SetHeaderText(const std::string& text) = 0;
    // Called during the run often enough to keep a window responsive. Returns false to
    // stop the run after the current frame.
    virtual bool ProcessPendingEvents(const RunProgress& progress) = 0;
    // The run's beacon frame count, which may exceed what the tables hold.
    virtual void SetSelectorMaximum(std::uint64_t frameCount) = 0;
    virtual void ShowFrame(std::uint64_t n) = 0;
    virtual void FillVoltageChart() = 0;
};

// A host without a window: no pointer, no view, never a stop; the option as given. Hosts that
// need one of these override it.
class QuietHost : public DecodeHost {
  public:
    explicit QuietHost(bool telemetryLog = true) : telemetryLog_(telemetryLog) {}
    bool WriteTlmFileOption() const override { return telemetryLog_; }
    void SetBusyPointer(bool) override {}
    void SetHeaderText(const std::string&) override {}
    bool ProcessPendingEvents(const RunProgress&) override { return true; }
    void SetSelectorMaximum(std::uint64_t) override {}
    void ShowFrame(std::uint64_t) override {}
    void FillVoltageChart() override {}

  private:
    bool telemetryLog_;
};

}  // namespace novarik
