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

}  // namespace novarik
