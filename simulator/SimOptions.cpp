/*
 * Turns the command-line arguments into SimOptions or an error message. Options that take a value
 * live in a map from name to a setter lambda, which parses into the options or into local lists;
 * plain flags live in a map to booleans. The loop looks up each argument and stops at the first
 * error. Checks that depend on several options, such as the default address, the per-address bus
 * faults, the mode allowed with a bus and the layout, run once all arguments are read, so options
 * may come in any order. usageText holds the help text.
 */
#include "simulator/SimOptions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>

namespace kinetra::sim {

namespace {

// Accepts only a whole base-10 number within lo..hi. Trailing characters, an empty string or a
// value past long long (errno set) give false and leave out unchanged.
bool toLong(const std::string& s, long long lo, long long hi, long long& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool toDouble(const std::string& s, double& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Rejects trailing text, out-of-range values (errno) and infinities or NaN written out, such
    // as "inf".
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// "FREQ,AMP,OFFSET"; OFFSET may be left out.
bool toWave(const std::string& s, AxisWave& out) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto comma = s.find(',', start);
        parts.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    AxisWave w;
    // Amplitude and offset may be negative; only a negative frequency is refused. With two parts,
    // the offset keeps AxisWave's default of 0.
    if (!toDouble(parts[0], w.freqHz) || !toDouble(parts[1], w.ampG)) return false;
    if (parts.size() == 3 && !toDouble(parts[2], w.offsetG)) return false;
    if (w.freqHz < 0) return false;
    out = w;
    return true;
}

} // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
    // r.error stays empty on success; every failure sets it and returns r at once.
    ParsedOptions r;
    SimOptions& o = r.options;
    bool addressGiven = false;
    bool layoutGiven = false;
    // Collected here and stored inverted as matchBaud after the loop.
    bool anyBaud = false;

    // Options that take a value: each returns false when the value is bad.
    using Setter = std::function<bool(const std::string&)>;
    // Shared scratch for the integer setters; each lambda reads it right after its own toLong
    // fills it.
    long long n = 0;
    std::map<std::string, Setter> withValue{
        {"--protocol",
         [&](const std::string& v) {
             if (v == "68")
                 o.protocol = Protocol::Vexa68;
             else if (v == "modbus")
                 o.protocol = Protocol::Modbus;
             else
                 return false;
             return true;
         }},
        {"--model",
         [&](const std::string& v) {
             // Accepts the bare letter, or the letter after a "TX610" or "tx610" prefix: "TX610c"
             // gives "c", while "Tx610C" stays whole and is refused by the size check.
             std::string m =
                 v.size() == 6 && (v.rfind("TX610", 0) == 0 || v.rfind("tx610", 0) == 0) ? v.substr(5) : v;
             if (m.size() != 1) return false;
             // Clearing bit 0x20 upper-cases a letter. The Model value is the letter's place from
             // A, so A is 0 and D is 3.
             const char c = static_cast<char>(m[0] & ~0x20); // upper case
             // Anything outside A..D after upper-casing, such as "E" or a digit, is refused.
             if (c < 'A' || c > 'D') return false;
             o.model = static_cast<Model>(c - 'A');
             return true;
         }},
        {"--address",
         [&](const std::string& v) {
             if (!toLong(v, 0, 255, n)) return false;
             o.address = static_cast<int>(n);
             // Remembered so that the protocol's default address is applied only after all
             // options, whatever their order.
             addressGiven = true;
             return true;
         }},
        {"--mode",
         [&](const std::string& v) {
             if (v == "answer")
                 o.mode = OutputMode::Answer;
             else if (v == "auto")
                 o.mode = OutputMode::Auto;
             else
                 return false;
             return true;
         }},
        {"--rate",
         [&](const std::string& v) {
             // After the range check, the rate must also appear in the rate table.
             if (!toLong(v, 1, 1000, n) || outputRateIndex(static_cast<int>(n)) < 0) return false;
             o.rateHz = static_cast<int>(n);
             return true;
         }},
        {"--baud",
         [&](const std::string& v) {
             // The same two-step check, against the baud table.
             if (!toLong(v, 1, 1000000, n) || baudIndex(static_cast<int>(n)) < 0) return false;
             o.baud = static_cast<int>(n);
             return true;
         }},
        {"--parity",
         [&](const std::string& v) {
             if (v == "none")
                 o.parity = Parity::None;
             else if (v == "even")
                 o.parity = Parity::Even;
             else if (v == "odd")
                 o.parity = Parity::Odd;
             else
                 return false;
             return true;
         }},
        {"--layout",
         [&](const std::string& v) {
             if (!toLong(v, 1, 255, n)) return false;
             o.layout = static_cast<int>(n);
             // Checked against protocol and model only after the loop, since those may come later.
             layoutGiven = true;
             return true;
         }},
        {"--seed",
         [&](const std::string& v) {
             // Only 0 up to the largest long long is accepted, so seeds above that cannot be
             // given.
             if (!toLong(v, 0, std::numeric_limits<long long>::max(), n)) return false;
             o.seed = static_cast<std::uint64_t>(n);
             return true;
         }},
        {"--x", [&](const std::string& v) { return toWave(v, o.waves[0]); }},
        {"--y", [&](const std::string& v) { return toWave(v, o.waves[1]); }},
        {"--z", [&](const std::string& v) { return toWave(v, o.waves[2]); }},
        {"--noise-level", [&](const std::string& v) { return toDouble(v, o.noiseG) && o.noiseG >= 0; }},
        {"--log",
         [&](const std::string& v) {
             o.logPath = v;
             // The path is stored even when empty, but an empty value makes the option fail;
             // --link behaves the same way.
             return !v.empty();
         }},
        {"--link",
         [&](const std::string& v) {
             o.linkPath = v;
             return !v.empty();
         }},
        {"--corrupt-every",
         [&](const std::string& v) {
             // 0 is refused; a value of 1 corrupts every frame.
             if (!toLong(v, 1, std::numeric_limits<long>::max(), n)) return false;
             o.corruptEvery = static_cast<long>(n);
             return true;
         }},
        {"--silent-after",
         [&](const std::string& v) {
             // 0 is allowed: the sensor then sends nothing at all.
             if (!toLong(v, 0, std::numeric_limits<long>::max(), n)) return false;
             o.silentAfter = static_cast<long>(n);
             return true;
         }},
        {"--hangup-after",
         [&](const std::string& v) {
             // 0 is allowed, which makes the hangup due before any frame.
             if (!toLong(v, 0, std::numeric_limits<long>::max(), n)) return false;
             o.hangupAfter = static_cast<long>(n);
             return true;
         }},
    };
    // Per-address faults are collected here and matched to --bus entries after the loop, because
    // --bus may come after them.
    std::vector<int> silentAddresses;
    std::vector<std::pair<int, int>> lateAddresses;
    std::vector<std::pair<int, double>> quietAddresses;
    const auto toQuietMs = [](const std::string& v, double& out) {
        // Milliseconds, fractions allowed, from 0 to 1000.
        return toDouble(v, out) && out >= 0 && out <= 1000;
    };
    withValue.emplace("--min-quiet-ms", [&](const std::string& v) { return toQuietMs(v, o.minQuietMs); });
    // Takes 1..255, so 0, the sensor's "no exception" value, cannot be given.
    withValue.emplace("--exception", [&](const std::string& v) {
        if (!toLong(v, 1, 255, n)) return false;
        o.exceptionCode = static_cast<int>(n);
        return true;
    });
    // "ADDR:MS"
    withValue.emplace("--quiet-address", [&](const std::string& v) {
        const auto colon = v.find(':');
        double ms = 0;
        // Both halves must parse: "3:2.5" gives address 3 and 2.5 ms, while "3" or "3:" fails.
        if (colon == std::string::npos || !toLong(v.substr(0, colon), 0, 255, n) ||
            !toQuietMs(v.substr(colon + 1), ms))
            return false;
        quietAddresses.emplace_back(static_cast<int>(n), ms);
        return true;
    });
    // "ADDR:MODEL,ADDR:MODEL,..."
    withValue.emplace("--bus", [&](const std::string& v) {
        // A repeated --bus replaces the earlier list rather than adding to it.
        o.bus.clear();
        std::string::size_type start = 0;
        for (;;) {
            const auto comma = v.find(',', start);
            const std::string item =
                v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const auto colon = item.find(':');
            // Each item is exactly "ADDR:L", with one letter after the colon. An empty item, as
            // from a trailing comma, has no colon and fails.
            if (colon == std::string::npos || colon + 2 != item.size()) return false;
            if (!toLong(item.substr(0, colon), 0, 255, n)) return false;
            const char c = static_cast<char>(item[colon + 1] & ~0x20);
            if (c < 'A' || c > 'D') return false;
            // The same address twice, as in "1:C,1:D", is refused.
            for (const auto& m : o.bus)
                if (m.address == n) return false;
            // Addresses are 0..255 and models A..D, the same rules as for --address and --model.
            o.bus.push_back({static_cast<int>(n), static_cast<Model>(c - 'A')});
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        return !o.bus.empty();
    });
    withValue.emplace("--silent-address", [&](const std::string& v) {
        if (!toLong(v, 0, 255, n)) return false;
        silentAddresses.push_back(static_cast<int>(n));
        return true;
    });
    // "ADDR:MS"
    withValue.emplace("--late-address", [&](const std::string& v) {
        const auto colon = v.find(':');
        long long ms = 0;
        // Lateness is whole milliseconds, from 1 to 60000.
        if (colon == std::string::npos || !toLong(v.substr(0, colon), 0, 255, n) ||
            !toLong(v.substr(colon + 1), 1, 60000, ms))
            return false;
        lateAddresses.emplace_back(static_cast<int>(n), static_cast<int>(ms));
        return true;
    });
    // Switches that take no value; "-h" is the only short name.
    const std::map<std::string, bool*> flags{{"--split", &o.split},
                                             {"--noise", &o.junk},
                                             {"--nak", &o.nak},
                                             {"--any-baud", &anyBaud},
                                             {"--stream-after-request", &o.streamAfterRequest},
                                             {"--echo", &o.echo},
                                             {"--help", &o.help},
                                             {"-h", &o.help}};

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inlineValue = false;
        // Only a name starting with "--" is split at "=": "--rate=50" becomes name "--rate" and
        // value "50".
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            inlineValue = true;
        }
        // A flag given with "=", such as "--split=1", is not set. It falls to the value lookup and
        // is reported as an unknown option.
        if (const auto f = flags.find(name); f != flags.end() && !inlineValue) {
            *f->second = true;
            continue;
        }
        const auto s = withValue.find(name);
        if (s == withValue.end()) {
            r.error = "unknown option " + args[i];
            return r;
        }
        if (!inlineValue) {
            if (i + 1 >= args.size()) {
                r.error = name + " needs a value";
                return r;
            }
            // The next argument is taken whatever it looks like, so "--log --split" logs to a file
            // named "--split".
            value = args[++i];
        }
        // The first bad value ends parsing. Options read so far stay in r.options; the rest are
        // not applied.
        if (!s->second(value)) {
            r.error = "bad value for " + name + ": " + value;
            return r;
        }
    }

    o.matchBaud = !anyBaud;
    // Default address by protocol: 1 for Modbus, 0 for the 68 protocol.
    if (!addressGiven) o.address = o.protocol == Protocol::Modbus ? 1 : 0;
    for (int a : silentAddresses) {
        // Each listed address must be a --bus entry; the first one that is not ends parsing with
        // an error.
        auto m = std::find_if(o.bus.begin(), o.bus.end(), [&](const auto& b) { return b.address == a; });
        if (m == o.bus.end()) {
            r.error = "--silent-address " + std::to_string(a) + " is not on the --bus";
            return r;
        }
        // Several --silent-address options for one address just set the same mark again.
        m->silent = true;
    }
    for (auto [a, ms] : lateAddresses) {
        auto m = std::find_if(o.bus.begin(), o.bus.end(), [&](const auto& b) { return b.address == a; });
        if (m == o.bus.end()) {
            r.error = "--late-address " + std::to_string(a) + " is not on the --bus";
            return r;
        }
        // Given twice for one address, the later --late-address wins, since the list is applied in
        // order.
        m->lateMs = ms;
    }
    for (auto [a, ms] : quietAddresses) {
        auto m = std::find_if(o.bus.begin(), o.bus.end(), [&](const auto& b) { return b.address == a; });
        if (m == o.bus.end()) {
            r.error = "--quiet-address " + std::to_string(a) + " is not on the --bus";
            return r;
        }
        // Per-sensor quiet time, used for that sensor instead of --min-quiet-ms.
        m->minQuietMs = ms;
    }
    // Bus sensors only answer requests, so unasked output is refused with a bus.
    if (!o.bus.empty() && o.mode == OutputMode::Auto) {
        r.error = "a --bus answers requests only (--mode answer)";
        return r;
    }
    o.layoutGiven = layoutGiven;
    // Without --layout, the default comes from protocol and model. With it, 68 layouts and
    // velocity-model layouts are checked through payloadFor with read function 03, while Modbus
    // TX610A/B layouts are not checked.
    if (!layoutGiven) {
        o.layout = defaultLayout(o.protocol, o.model);
    } else if (o.protocol == Protocol::Vexa68 || isVelocityModel(o.model)) {
        Payload p;
        if (!payloadFor(o.protocol, o.model, o.layout, 0x03, p)) {
            r.error = "--layout " + std::to_string(o.layout) + " does not exist for this model and protocol";
            return r;
        }
    }
    return r;
}

// Fixed text: the defaults and value lists it states are written out here, not read from
// SimOptions or the tables, so a change to those has to be made here as well.
std::string usageText() {
    return R"(Usage: kinetra-sim [options]
A simulated TX610 vibration sensor on a pseudo-terminal. The first line printed is
the path of the terminal to open; the simulator runs until it gets SIGTERM or SIGINT,
or until its standard input (a pipe or a terminal) closes.

Device:
  --protocol 68|modbus     wire protocol (68)
  --model A|B|C|D          TX610A..TX610D (A); C and D also report frequency,
                           velocity and displacement
  --address N              bus address 0..255 (0 in the 68 protocol, 1 in Modbus)
  --mode answer|auto       answer each read request, or also send data frames
                           unasked at the output rate (answer)
  --stream-after-request   auto: the unasked frames begin only once the sensor
                           has answered its first request
  --rate HZ                output rate 5, 10, 25, 50, 100, 200, 300, 400, 500 or
                           1000 (100); where the line is too slow for the rate the
                           frames go back to back
  --baud N                 2400, 4800, 9600, 19200, 38400, 115200 or 230400 (9600):
                           bytes are paced as on the line, 10 bit times a byte.
                           Only a host whose terminal is set to this rate is
                           heard: requests at another rate are dropped (DROP) and
                           frames sent unasked reach it as garbage (GARBLE), as
                           on a real line. A baud setting the sensor accepts moves
                           it to the new rate once its answer is out
  --any-baud               hear and reach the host whatever baud rate its terminal
                           is set to
  --parity none|even|odd   (none); with parity a byte takes 11 bit times
  --layout N               answer form: 68 TX610A/B 13 (BCD) or 16 (fixed point),
                           68 TX610C/D 45 (BCD) or 48 (block), Modbus TX610C/D 44,
                           48 or 12 (fixed point); defaults 13, 48 and 44. Modbus
                           TX610A/B answer by the read function (03: 9, 04: 12 bytes)
Signal (accelerations in g; values beyond what a layout can carry are clamped):
  --x FREQ,AMP[,OFFSET]    X axis sine (12.5,0.5,0)
  --y FREQ,AMP[,OFFSET]    Y axis sine (25,0.8,0)
  --z FREQ,AMP[,OFFSET]    Z axis sine (50,0.6,1)
  --noise-level G          standard deviation of Gaussian noise added to the
                           accelerations (0)
  --seed N                 noise and fault seed (1): the same seed repeats a run
Faults:
  --corrupt-every N        every Nth frame sent has a wrong sum or CRC
  --split                  frames go out in random pieces with small gaps
  --noise                  junk bytes before frames (never 0x68 in the 68 protocol,
                           never the bus address in Modbus)
  --silent-after N         after N frames, answers nothing and sends nothing
  --nak                    settings are refused: status 1 in the 68 protocol,
                           exception 04 in Modbus
  --hangup-after N         after N frames closes the terminal and exits (status 0)
  --echo                   the line hands every request back before the answer, as
                           a half-duplex adapter without direction control does
  --min-quiet-ms MS        a request that comes less than MS milliseconds (may be
                           fractional, e.g. 1.75) after the last byte on the line is
                           ignored, as a slave that times frames so does (0)
  --exception CODE         Modbus: a read outside the model's registers is answered
                           with exception CODE (e.g. 2, illegal data address);
                           without it every read gets the model's data
Bus (several sensors on the one terminal, as on an RS-485 pair):
  --bus ADDR:MODEL,...     e.g. 1:C,2:D,7:A: a sensor per address, each answering
                           only its own address, with the other device options
                           (protocol, baud, layout of its model, signal) in common;
                           each has its own seed (seed + address)
  --silent-address ADDR    that sensor of the bus hears but never answers
  --late-address ADDR:MS   that sensor of the bus answers MS milliseconds late
  --quiet-address ADDR:MS  that sensor of the bus needs MS milliseconds of quiet
                           before a request (instead of --min-quiet-ms)
Other:
  --link PATH              also make PATH a symbolic link to the terminal (removed
                           at exit)
  --log FILE               one line per request received and per frame sent:
                           "<seconds> <TAG> <bytes in hex>", seconds of
                           CLOCK_MONOTONIC with 6 decimals; TAG is RX (a request
                           frame, whatever its address), TX (a frame sent, logged
                           when its first byte goes out), DROP (received bytes that
                           are no valid request, or came at another baud rate),
                           JUNK (noise bytes sent), ECHO (request bytes handed
                           back by the line), IGNORE (a request a sensor ignored:
                           it came too soon after the last byte) or GARBLE (what a frame sent
                           unasked became on a host's line at another baud rate)
  --help                   this text
)";
}

} // namespace kinetra::sim
