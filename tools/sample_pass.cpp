// SPDX-License-Identifier: GPL-3.0-or-later
// Writes a KISS log of NOVARIK-1B passes as a ground station would record them: beacon frames
// every 10 to 20 seconds and records frames of every kind, with line noise between frames.
// The same seed always gives the same bytes.

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// KISS framing bytes: kFend marks a frame's start and end, and kFesc opens a two-byte escape,
// where kTfend stands for a literal 0xC0 and kTfesc for a literal 0xDB.
constexpr std::uint8_t kFend = 0xC0, kFesc = 0xDB, kTfend = 0xDC, kTfesc = 0xDD;
constexpr std::uint32_t kFirstPass = 1773482400;  // 2026-03-14 10:00:00 UTC
// Both in seconds, like the timestamps: starts are 5700 apart and a pass lasts 900, so consecutive
// passes never overlap.
constexpr std::uint32_t kOrbit = 95 * 60;
constexpr std::uint32_t kPassLength = 15 * 60;

// Appends the low width bytes of v, lowest first, and drops anything above them: 0x012C with width
// 2 gives 2C 01. The width must not exceed 8, since a shift by 64 bits or more is undefined.
void PutLe(Bytes& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutText(Bytes& out, const std::string& s) {
    out.insert(out.end(), s.begin(), s.end());
}

// Generates one pass from its start time. Both the simulated readings and the choice of frames
// draw from the caller's generator, so adding, removing or reordering a draw changes every later
// byte of the log for a given seed.
class Pass {
  public:
    Pass(std::mt19937& rng, std::uint32_t start, int index, bool oddChannels, bool randomStatus)
        : rng_(rng),
          start_(start),
          index_(index),
          oddChannels_(oddChannels),
          randomStatus_(randomStatus) {}

    // Steps through the pass 1 to 4 seconds at a time and emits at most one frame per step. A
    // beacon that is due takes the step; otherwise a records frame goes out with probability 0.55.
    // A beacon waits for the first step at or after its due time, so it can be up to 3 seconds
    // late.
    void Write(Bytes& log) {
        std::uint32_t t = start_;
        std::uint32_t nextBeacon = t + Uniform(2, 8);
        while (t < start_ + kPassLength) {
            if (t >= nextBeacon) {
                Frame(log, BeaconFrame(t));
                nextBeacon = t + Uniform(10, 20);
            } else if (Chance(0.55)) {
                Frame(log, RecordsFrame(t));
            }
            t += Uniform(1, 4);
        }
    }

  private:
    int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double Real(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // Share of the pass gone by, 0..1.
    double Phase(std::uint32_t t) const { return static_cast<double>(t - start_) / kPassLength; }

    // The battery sags while the transmitters work through the middle of the pass, then recovers.
    double BatteryVolts(std::uint32_t t) {
        // A bell curve centred at 0.55 of the pass: 12.72 V falls by 0.38 to 12.34 V there, less
        // 0, 0.02 or 0.04 V depending on the pass. Each call draws new noise, so two calls for the
        // same t give different voltages.
        const double p = Phase(t);
        return 12.72 - 0.38 * std::exp(-std::pow((p - 0.55) / 0.18, 2)) - 0.02 * (index_ % 3) +
               Real(-0.01, 0.01);
    }
    // Peaks at 0.9 A halfway through and falls linearly to 0.1 A at either end, before noise of up
    // to 0.05 A.
    double ChargeAmps(std::uint32_t t) {
        return std::max(0.0, 0.9 - 1.6 * std::abs(Phase(t) - 0.5) + Real(-0.05, 0.05));
    }
    // The factor 3.1 is just under pi, so the sine makes one hump: close to base at both ends of
    // the pass and about 6 degrees above it in the middle.
    double Temperature(double base, std::uint32_t t) {
        return base + 6.0 * std::sin(Phase(t) * 3.1) + Real(-0.4, 0.4);
    }

    // Inverts value = raw * scale + offset, rounding to the nearest count. With the battery
    // scaling, 12.72 V gives (12.72 - 0.0110927) / 0.0039882 = 3186.6, stored as 3187. Clamping
    // before the cast prevents wrap-around and keeps the top bit clear.
    static std::uint16_t Raw(double value, double scale, double offset) {
        return static_cast<std::uint16_t>(
            std::lround(std::clamp((value - offset) / scale, 0.0, 32767.0)));
    }

    // Wraps the frame in kFend bytes and escapes its content, so a raw 0xC0 in the log is always a
    // delimiter: C0 becomes DB DC and DB becomes DB DD. The noise that may follow is plain ASCII
    // and cannot contain a delimiter either, which main relies on when it trims the end.
    void Frame(Bytes& log, const Bytes& frame) {
        log.push_back(kFend);
        for (std::uint8_t b : frame) {
            if (b == kFend) {
                log.push_back(kFesc);
                log.push_back(kTfend);
            } else if (b == kFesc) {
                log.push_back(kFesc);
                log.push_back(kTfesc);
            } else {
                log.push_back(b);
            }
        }
        log.push_back(kFend);
        // What a terminal node controller's serial line adds between frames.
        if (Chance(0.08)) PutText(log, "\r\ncmd:");
        if (Chance(0.05)) {
            for (int n = Uniform(1, 6); n > 0; --n)
                log.push_back(static_cast<std::uint8_t>(Uniform(0x20, 0x7E)));
        }
    }

    Bytes BeaconFrame(std::uint32_t t) {
        const bool wide = Chance(0.3);
        const std::uint8_t mode = Phase(t) < 0.7 ? 0x00 : 0x02;
        Bytes f{0x00};
        // Half the beacons come as a records frame whose first record is the beacon.
        if (Chance(0.5)) {
            f.push_back(0x0A);
            f.push_back(0x0B);
        } else {
            f.push_back(0x10);
            f.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
        }
        // Length in 16-bit words, counting itself: 2 length bytes, 2 for 0x8C and mode, 4 of time,
        // 12 of text and 22 of data words make 42 bytes, or 21 words. The wide text has 14
        // characters, hence 22. Changing the text or the word list means changing these numbers.
        f.push_back(wide ? 22 : 21);
        f.push_back(0x00);
        f.push_back(0x8C);
        f.push_back(mode);
        PutLe(f, t, 4);
        PutText(f, wide ? "NOVARIK-1B Z47" : "NOVARIK-1B  ");

        // Healthy: hard reset, modem freezes clear as their lamps expect; now and then a fault.
        std::uint16_t status1 = 0x9000 | (index_ % 2 ? 0x2000 : 0) | 0x4000;
        // The fault bit comes from bits 0 to 11, so the four high bits set above keep their
        // values.
        if (Chance(0.06)) status1 |= static_cast<std::uint16_t>(1u << Uniform(0, 11));
        std::uint16_t status2 = 0x0001;
        if (Chance(0.04)) status2 |= static_cast<std::uint16_t>(1u << Uniform(1, 4));
        // Replaces the words only after the usual fault draws. With the flag off no extra numbers
        // are drawn, so the log for a seed is unaffected by the option.
        if (randomStatus_) {
            status1 = static_cast<std::uint16_t>(Uniform(0, 0xFFFF));
            status2 = static_cast<std::uint16_t>(Uniform(0, 0xFFFF));
        }
        const double volts = BatteryVolts(t);
        const double amps =
            0.95 + 0.4 * std::exp(-std::pow((Phase(t) - 0.55) / 0.18, 2)) + Real(-0.03, 0.03);
        // The order here is the order on the wire. The last word climbs in steps within a pass:
        // with index_ 1 and 400 seconds gone, it is 1500 + 7 + 2 = 1509.
        const std::uint16_t words[] = {
            status1,
            status2,
            static_cast<std::uint16_t>(4 * (index_ % 3)),
            0x1234,
            0x012C,
            0x8000,
            static_cast<std::uint16_t>(Phase(t) < 0.1 ? 2 : 3),
            1,
            Raw(amps, 0.0013159, 0.003218),
            Raw(volts, 0.0039882, 0.0110927),
            static_cast<std::uint16_t>(1500 + index_ * 7 + static_cast<int>(Phase(t) * 6)),
        };
        for (std::uint16_t w : words) PutLe(f, w, 2);
        return f;
    }

    // Appends an 8-byte header, then rest. The length counts 16-bit words, header included: a rest
    // of 6 bytes gives (8 + 6) / 2 = 7.
    void Record(Bytes& f, std::uint8_t type, std::uint8_t subtype, std::uint32_t t,
                const Bytes& rest) {
        PutLe(f, (8 + rest.size()) / 2, 2);
        f.push_back(type);
        f.push_back(subtype);
        PutLe(f, t, 4);
        f.insert(f.end(), rest.begin(), rest.end());
    }

    void Sample4(Bytes& out, std::uint16_t channel, std::uint16_t raw) {
        PutLe(out, channel, 2);
        PutLe(out, raw, 2);
    }
    // A 24-bit value, low byte first, with a zero byte that pads the sample to 6 bytes. Bits of
    // raw above the 24th are lost.
    void Sample6(Bytes& out, std::uint16_t channel, std::uint32_t raw) {
        PutLe(out, channel, 2);
        PutLe(out, raw, 3);
        out.push_back(0x00);
    }

    // Builds the samples that follow the two leading bytes of a telemetry record. Every case
    // yields an even number of bytes, from 4 up to 48, which suits the word count written by
    // Record.
    Bytes TelemetryPayload(std::uint32_t t) {
        Bytes p;
        // Drawn even though only the first case uses it; moving it into that case would shift the
        // random sequence for the others.
        const double volts = BatteryVolts(t);
        const std::uint32_t charge = static_cast<std::uint32_t>(4000 + 900 * Phase(t) + index_);
        // Without odd channels the draws are those of every earlier version: a seed's log stays.
        switch (Uniform(0, oddChannels_ ? 7 : 6)) {
            case 0:  // two words
                Sample4(p, 2001, Raw(volts, 0.0039882, 0.0110927));
                Sample4(p, 2125, Raw(Temperature(14.0, t), 0.1220703, -273.15));
                break;
            case 1:  // a word and a 24-bit counter
                Sample4(p, 2004, Raw(ChargeAmps(t), 0.0013159, 0.003218));
                Sample6(p, 2151, charge);
                break;
            case 2:  // four samples
                Sample4(p, 2112, Raw(Temperature(-8.0, t), 0.1220703, -273.15));
                Sample4(p, 2117, Raw(Temperature(-21.0, t), 0.1220703, -273.15));
                Sample6(p, 2150, charge / 3);
                Sample6(p, 2152, charge + 120);
                break;
            case 3:  // three samples and the global status block
                Sample4(p, 2020, Raw(Real(0.18, 0.26), 0.0013969, -0.125972));
                Sample4(p, 2021, Raw(Real(0.11, 0.17), 0.0013969, -0.125972));
                Sample6(p, 2500, static_cast<std::uint32_t>(index_));
                // Channel 1200 is followed by 32 bytes instead of a single value, so it bypasses
                // Sample4 and Sample6.
                PutLe(p, 1200, 2);
                for (int i = 0; i < 32; ++i)
                    p.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
                break;
            case 4:  // one sample
                if (Chance(0.5))
                    Sample4(p, 2007, Raw(Real(4.96, 5.06), 0.0024155, 0.0));
                else
                    Sample4(p, 2046, Raw(Real(0.2, 0.45), 0.0006267, -0.086456));
                break;
            case 5:  // counters
                Sample4(p, 56, static_cast<std::uint16_t>(Uniform(2, 3)));
                Sample6(p, 2501, static_cast<std::uint32_t>(Uniform(0, 40)));
                break;
            // Reached only with oddChannels_, as the draw otherwise stops at 6. A channel of
            // 0x8000 or more is negative when read as a signed 16-bit number: 0x8000 is -32768.
            case 7:  // channels no table names: numbers that read below 0, and unknown ones
                Sample4(p, static_cast<std::uint16_t>(Uniform(0x8000, 0xFFFF)),
                        static_cast<std::uint16_t>(Uniform(0, 0xFFFF)));
                Sample4(p, static_cast<std::uint16_t>(Uniform(2600, 9999)),
                        static_cast<std::uint16_t>(Uniform(0, 0xFFFF)));
                break;
            // Takes the draw of 6, which has no label of its own.
            default:  // an exception report
                PutLe(p, Chance(0.5) ? 1822 : 1830, 2);
                for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
                break;
        }
        return p;
    }

    // Packs one to three records, all stamped with t, behind the three leading bytes. Out of ten
    // draws of kind, five give telemetry, one each gives kinds 5, 6 and 7, and two give type 110.
    Bytes RecordsFrame(std::uint32_t t) {
        Bytes f{0x00, 0x0A, 0x0B};
        for (int n = Uniform(1, 3); n > 0 && f.size() < 300; --n) {
            const int kind = Uniform(0, 9);
            if (kind <= 4) {
                Bytes rest{0x01, 0x00};
                const Bytes payload = TelemetryPayload(t);
                rest.insert(rest.end(), payload.begin(), payload.end());
                Record(f, 100, static_cast<std::uint8_t>(Uniform(1, 12)), t, rest);
            } else if (kind == 5) {
                // Shares type 100 and its subtype range with telemetry; the first byte of rest,
                // 0x00 here and 0x01 there, tells them apart.
                Bytes rest{0x00, 0x00};
                for (int i = 0; i < 6; ++i)
                    rest.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
                Record(f, 100, static_cast<std::uint8_t>(Uniform(1, 12)), t, rest);
            } else if (kind == 6) {
                Bytes rest;
                PutLe(rest, static_cast<std::uint16_t>(Uniform(1, 400)), 2);
                // A second, earlier time, 30 to 3000 seconds before the record's own.
                PutLe(rest, t - static_cast<std::uint32_t>(Uniform(30, 3000)), 4);
                for (int i = 0; i < 4; ++i)
                    rest.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
                Record(f, 120, 30, t, rest);
            } else if (kind == 7) {
                Bytes rest;
                PutText(rest, "PASS");
                PutLe(rest, static_cast<std::uint32_t>(Uniform(0, 1 << 20)), 4);
                Record(f, 120, 20, t, rest);
            } else {
                Bytes rest;
                for (int i = 0; i < 2 * Uniform(1, 4); ++i)
                    rest.push_back(static_cast<std::uint8_t>(Uniform(0, 255)));
                Record(f, 110, static_cast<std::uint8_t>(Uniform(1, 9)), t, rest);
            }
        }
        return f;
    }

    // Borrowed from main and shared by all passes, so it must outlive this object, and each pass
    // continues the sequence where the previous one stopped.
    std::mt19937& rng_;
    std::uint32_t start_;
    int index_;
    bool oddChannels_;
    bool randomStatus_;
};

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a deterministic KISS log of NOVARIK-1B passes.", "novarik-sample-pass"};
    unsigned seed = 1;
    int passes = 1;
    std::string out;
    app.add_option("--seed", seed, "Random seed (the same seed gives the same log)");
    app.add_option("--passes", passes, "Passes back to back, one orbit apart")
        ->check(CLI::Range(1, 1000000));
    int firstPass = 0;
    app.add_option("--first-pass", firstPass,
                   "Orbits after 2026-03-14 10:00 UTC at which the first pass starts (default 0)")
        ->check(CLI::Range(0, 1000000));
    bool oddChannels = false;
    app.add_flag("--odd-channels", oddChannels,
                 "Telemetry also of channels no table names, numbers below 0 among them");
    bool randomStatus = false;
    app.add_flag("--random-status", randomStatus,
                 "Status words drawn at random for every beacon (the worst case for limits)");
    app.add_option("OUT", out, "Log file to write")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Usage errors are status 2, as in the other programs.
        return app.exit(e) == 0 ? 0 : 2;
    }

    std::mt19937 rng(seed);
    // Binary mode keeps 0x0A bytes in the frames from being expanded on platforms that translate
    // line ends.
    std::FILE* file = std::fopen(out.c_str(), "wb");
    if (file == nullptr) {
        std::perror(out.c_str());
        return 1;
    }
    Bytes log;
    for (int i = 0; i < passes; ++i) {
        // The index counts from 0 within this run, so --first-pass moves the start times but not
        // the per-pass variations based on the index.
        Pass(rng, kFirstPass + static_cast<std::uint32_t>(firstPass + i) * kOrbit, i, oddChannels,
             randomStatus)
            .Write(log);
        // The log ends on a whole frame: the serial line's noise after the last one would read
        // as a frame cut short.
        if (i + 1 == passes)
            while (!log.empty() && log.back() != kFend) log.pop_back();
        // Passes collect in memory and are written once the buffer exceeds 1 MiB. The last pass
        // always forces a write, after the trimming above, so the noise never reaches the file.
        if (log.size() > (1u << 20) || i + 1 == passes) {
            if (std::fwrite(log.data(), 1, log.size(), file) != log.size()) {
                std::perror(out.c_str());
                return 1;
            }
            log.clear();
        }
    }
    // Buffered data may reach the disk only now, so a full disk can first show up as a failed
    // close.
    if (std::fclose(file) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    return 0;
}
