// SPDX-License-Identifier: GPL-3.0-or-later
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

#include "run/decode_run.hpp"

namespace {

// The character field a beacon hands its consumers never exceeds the field.
class HeaderCheck final : public novarik::RecordSink {
  public:
    novarik::SinkWants Wants() const override {
        return {novarik::RecordNeeds::Beacons, {}, {}, false};
    }
    void OnBeacon(const novarik::BeaconRecord& b) override {
        if (b.characters.size() > 14) std::abort();
    }
};

// A file that can't be opened gives an empty string, which the size check on the report turns into
// a failure.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One directory per process: each input overwrites the files of the one before.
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
    // Each input on its own: a file without frames would rightly keep the outputs an earlier
    // input's frames gave.
    for (const char* out : {"/run.txt", "/run.tlm", "/run.bin"}) ::unlink((WorkDir() + out).c_str());
    {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    HeaderCheck check;
    novarik::RunOptions options;
    options.format = {{novarik::DateOrder::YearMonthDay, '-'}, ','};
    options.sinks = {&check};
    const bool telemetryLog = size == 0 || data[0] % 2 == 0;
    novarik::RunControl control(telemetryLog);
    control.progress = [](const novarik::RunProgress& p) {
        if (p.header.size() > 14) std::abort();
    };
    const novarik::RunResult summary = novarik::DecodeLog(log, options, control);
    if (!summary.problems.empty()) std::abort();

    const std::string report = Slurp(WorkDir() + "/run.txt");
    if (report.size() < 2 || report.compare(report.size() - 2, 2, "\r\n") != 0) std::abort();
    if (telemetryLog) {
        const std::string tlm = Slurp(WorkDir() + "/run.tlm");
        if (tlm.compare(tlm.size() - 2, 2, "\r\n") != 0) std::abort();
    }
    struct stat st {};
    if (::stat((WorkDir() + "/run.bin").c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != summary.dumpBytes)
        std::abort();
    return 0;
}
