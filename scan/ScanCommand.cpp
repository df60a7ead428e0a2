/*
 * Runs the sensor scan from the command line and turns the sensors found into logger configuration
 * text. RunScanCommand builds the port list, drives a SensorScanner whose Printer observer writes
 * terse progress lines, then prints the configuration and sets the exit status. LoggerConfigBlocks
 * groups sensors that share port, line setting and protocol under one [[port]] table, in the order
 * each group first appears, with a [[port.sensor]] table per sensor.
 */
#include "scan/ScanCommand.h"

#include "serial/PortDiscovery.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace kinetra {

namespace {

std::string ProtocolKey(DeviceProtocol p) {
    switch (p) {
    case DeviceProtocol::Vexa68:
        return "68";
    case DeviceProtocol::Modbus03:
        return "modbus03";
    case DeviceProtocol::Modbus04:
        return "modbus04";
    }
    // Reached only for a value outside the three listed, which is written as the 68 protocol.
    return "68";
}

// Any letter other than 'E' or 'O' is written as none.
std::string ParityKey(char p) {
    return p == 'E' ? "even" : p == 'O' ? "odd" : "none";
}

// A sensor's name: letters, digits, - and _ from the port's last name, and its address.
std::string SensorName(const FoundSensor& s) {
    // When there is no '/', npos + 1 wraps to 0 and the whole name is kept. For example,
    // "/dev/ttyUSB0" at address 3 gives "ttyUSB0-3", and "tty.usb:1" at address 3 gives
    // "tty_usb_1-3".
    std::string base = s.port.substr(s.port.find_last_of('/') + 1);
    for (char& c : base)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    return base + "-" + std::to_string(s.address);
}

class Printer final : public ScanObserver {
public:
    explicit Printer(std::ostream& err) : m_err(err) {}
    void progress(const ScanProgress& p) override {
        // A line for each port and line setting; the requests in between are many.
        if (p.step == ScanProgress::Step::Opening || p.step == ScanProgress::Step::Listening)
            m_err << DescribeProgress(p) << '\n' << std::flush;
    }
    void found(const FoundSensor& s) override {
        m_err << "found: " << DescribeFound(s) << '\n' << std::flush;
    }
    void skipped(const SkippedPort& p) override {
        // A port held by another program gets a plain message; any other error gets the system's
        // text for it.
        m_err << p.port << ": "
              << (p.error == EBUSY ? "used by another program, skipped" : std::string(std::strerror(p.error)))
              << '\n'
              << std::flush;
    }

private:
    std::ostream& m_err;
};

} // namespace

std::string LoggerConfigBlocks(const std::vector<FoundSensor>& found) {
    std::string out;
    // Marks sensors already written, so each one lands in exactly one group.
    std::vector<bool> done(found.size(), false);
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (done[i]) continue;
        const FoundSensor& first = found[i];
        out += "[[port]]\n";
        out += "path = \"" + first.port + "\"\n";
        out += "baud = " + std::to_string(first.line.baud) + "\n";
        out += "parity = \"" + ParityKey(first.line.parity) + "\"\n";
        out += "protocol = \"" + ProtocolKey(first.protocol) + "\"\n";
        // Starts at i, so the group's first sensor is written under its own header.
        for (std::size_t j = i; j < found.size(); ++j) {
            const FoundSensor& s = found[j];
            if (done[j] || s.port != first.port || !(s.line == first.line) || s.protocol != first.protocol)
                continue;
            done[j] = true;
            out += "\n  [[port.sensor]]\n";
            out += "  name = \"" + SensorName(s) + "\"\n";
            out += "  model = \"" +
                   std::string(kModelNames[static_cast<std::size_t>(s.pickModel(std::nullopt))]) + "\"";
            // When the answer fits several models, the first model written is the one picked, and
            // the rest are named in a trailing comment.
            if (s.models.size() > 1) out += "  # " + s.modelText() + ": the answer does not tell which";
            out += "\n";
            out += "  address = " + std::to_string(s.address) + "\n";
            // A streaming sensor gets its measured rate as a comment. A polled one gets a fixed
            // period of 200 ms.
            if (s.mode == OutputMode::AutoOutput) {
                char rate[64];
                std::snprintf(rate, sizeof rate, "  # streams at %.1f Hz", s.rateHz);
                out += "  mode = \"stream\"" + std::string(rate) + "\n";
            } else {
                out += "  mode = \"poll\"\n";
                out += "  period_ms = 200\n";
            }
        }
        out += "\n";
    }
    return out;
}

int RunScanCommand(ScanLine& line, std::vector<std::string> ports, bool full,
                   const std::vector<StoredLine>& stored, std::ostream& out, std::ostream& progress) {
    // With no ports named, stored ports come first, then every serial port the system lists.
    if (ports.empty()) {
        for (const StoredLine& s : stored)
            if (!s.port.empty()) ports.push_back(s.port);
        for (const std::string& p : ListSystemSerialPorts(PortRoots{}))
            ports.push_back(p);
    }
    // Exit status 1 without scanning.
    if (ports.empty()) {
        progress << "no serial port to scan\n";
        return 1;
    }
    Printer printer(progress);
    SensorScanner scanner(line, printer);
    ScanRequest request{ports, stored, full};
    // Prints the worst-case time of the whole request, rounded to whole seconds.
    progress << "scanning " << ports.size() << " port(s), at most "
             << std::lround(SensorScanner::WorstCaseSeconds(request)) << " s\n";
    const ScanResult r = scanner.run(request);
    out << LoggerConfigBlocks(r.found) << std::flush;
    progress << r.found.size() << " sensor(s) found in " << std::lround(r.seconds) << " s\n";
    // Exit status 0 only when at least one sensor was found.
    return r.found.empty() ? 1 : 0;
}

} // namespace kinetra
