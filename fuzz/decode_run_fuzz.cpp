// A whole decoding run over any log: no crash, no read outside a buffer, and outputs that
// are whole lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "decoding/decode_run.hpp"

namespace {

class FuzzHost final : public novarik::DecodeHost {
  public:
    bool option = true;
    bool WriteTlmFileOption() const override { return option; }
    void SetBusyPointer(bool) override {}
    void SetHeaderText(const std::string& text) override {
        if (text.size() > 14) std::abort();
    }
    bool ProcessPendingEvents(const novarik::RunProgress&) override { return true; }
    void SetSelectorMaximum(std::uint64_t) override {}
    void ShowFrame(std::uint64_t) override {}
    void FillVoltageChart() override {}
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string& WorkDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/novarik-fuzz-XXXXXX";
        return std::string(::mkdtemp(pattern));
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string log = WorkDir() + "/run.kss";
    {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    static novarik::ProgramState state;  // kept between runs, as the program keeps it
    state.Format = {{novarik::DateOrder::YearMonthDay, '-'}, ','};
    FuzzHost host;
    host.option = size == 0 || data[0] % 2 == 0;
    const novarik::RunSummary summary = novarik::DecodeLogFile(state, host, log);
    if (!summary.problems.empty()) std::abort();

    const std::string report = Slurp(WorkDir() + "/run.txt");
    if (report.size() < 2 || report.compare(report.size() - 2, 2, "\r\n") != 0) std::abort();
    if (host.option) {
        const std::string tlm = Slurp(WorkDir() + "/run.tlm");
        if (tlm.compare(tlm.size() - 2, 2, "\r\n") != 0) std::abort();
    }
    struct stat st {};
    if (::stat((WorkDir() + "/run.bin").c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != summary.dumpBytes)
        std::abort();
    return 0;
}
