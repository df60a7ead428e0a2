// The sensor scan: finds TX610 sensors on serial ports whose settings nobody wrote
// down. For each port it tries line settings (baud rate and parity) from the most to
// the least likely; at each it first listens, since a streaming sensor gives itself
// away by its frames, then asks likely addresses with read requests in each protocol
// (68, Modbus 03, Modbus 04), and on a full scan every address (at the most likely
// setting first, then at the others once every setting was asked). Only read requests
// are ever sent: nothing on a sensor is changed. A port another program holds is
// reported busy and skipped.
//
// Every wait is as long as the line needs: the request's time on the line, the
// sensor's turnaround (learnt from the answers heard, and never shorter than a first
// byte needs to arrive), and, once an answer has begun, the longest answer a TX610
// gives. A silent address therefore costs tens of milliseconds.
//
// Qt-free. run() blocks; cancel() may be called from any thread and ends the scan
// within kCancelSlice, with the port closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "protocol/LineTiming.h"
#include "protocol/ProtocolTypes.h"
#include "scan/ScanFrames.h"
#include "scan/ScanLine.h"

namespace kinetra {

// Baud rates and parities in the order a scan tries them after the stored and the
// first-start settings: from the most to the least common. (57600 is left out: a
// TX610 cannot be set to it.)
inline constexpr std::array<int, 7> kScanBaudOrder{9600, 115200, 19200, 38400, 230400, 4800, 2400};
inline constexpr std::array<char, 3> kScanParityOrder{'N', 'E', 'O'};
// Protocols after the stored one: the first-start default first.
inline constexpr std::array<DeviceProtocol, 3> kScanProtocolOrder{
    DeviceProtocol::Modbus03, DeviceProtocol::Vexa68, DeviceProtocol::Modbus04};

// The first-start settings of the window's configuration: Modbus03, 9600 baud, no
// parity, TX610A; and the address a sensor leaves the factory with in each protocol.
inline constexpr int kFirstStartBaud = 9600;
inline constexpr char kFirstStartParity = 'N';
inline constexpr DeviceProtocol kFirstStartProtocol = DeviceProtocol::Modbus03;
inline constexpr std::uint8_t kLikelyAddress68 = 0;
inline constexpr std::uint8_t kLikelyAddressModbus = 1;
// Addresses a full scan asks. Modbus answers come from 1 .. 247; in the 68 protocol
// 0xFF is the address every sensor takes as its own, so it is never asked.
inline constexpr int kFirstAddress68 = 0, kLastAddress68 = 254;
inline constexpr int kFirstAddressModbus = 1, kLastAddressModbus = 247;

// Timing, in seconds.
inline constexpr double kSlowestOutputHz = 5;    // the lowest output frequency a sensor streams at
inline constexpr double kListenMargin = 0.02;    // on top of one slow period and one frame
inline constexpr int kRateFrames = 4;            // frames heard before the output rate is taken
inline constexpr double kRateListen = 0.65;      // at most this long after the first frame
inline constexpr double kTurnaroundFirst = 0.04; // before any answer was heard on the port
inline constexpr double kTurnaroundMin = 0.015;  // never less, whatever the answers say
inline constexpr double kTurnaroundMax = 0.3;    // never more, whatever the answers say
inline constexpr double kCancelSlice = 0.05;     // no wait is longer before the cancel is seen

struct LineSetting {
    int baud = kFirstStartBaud;
    char parity = kFirstStartParity;
    friend bool operator==(const LineSetting&, const LineSetting&) = default;
};
std::string LineText(const LineSetting& s); // "9600 8N1"
// For test reports.
inline void PrintTo(const LineSetting& s, std::ostream* os);

// Seconds one character takes on the line.
inline double ByteSeconds(const LineSetting& s) {
    return CharacterSeconds(s.baud, s.parity);
}

// What was last stored for a port (the window's configuration, or a logger's): it
// is tried first.
struct StoredLine {
    std::string port; // may be empty: the settings are then tried first on every port
    std::optional<LineSetting> line;
    std::optional<DeviceProtocol> protocol;
    std::vector<std::uint8_t> addresses;
    std::optional<SensorModel> model;
};

struct ScanRequest {
    std::vector<std::string> ports; // tried in this order, after the stored ones
    std::vector<StoredLine> stored; // most likely first
    bool full = false;              // also ask every address
};

struct FoundSensor {
    std::string port;
    LineSetting line;
    DeviceProtocol protocol = DeviceProtocol::Vexa68;
    std::uint8_t address = 0;
    OutputMode mode = OutputMode::AnswerOutput;
    double rateHz = 0;               // measured while streaming, 0 when polled
    int nominalRateHz = 0;           // the output frequency that rate is, 0 when none is near
    std::vector<SensorModel> models; // the models the answer's layout allows

    // "TX610A or TX610B"
    std::string modelText() const;
    // The model to take: `preferred` when the answer allows it, else the first allowed.
    SensorModel pickModel(std::optional<SensorModel> preferred) const;
};

// The models whose answers have the layout of a heard frame.
std::vector<SensorModel> ModelsOfFrame(const HeardFrame& f);
// The output frequency of the sensor's list that a measured rate is, within 15 %; 0 when none.
int NominalOutputRate(double measuredHz);

struct ScanProgress {
    enum class Step : std::uint8_t { Opening, Listening, Asking, Done };
    Step step = Step::Opening;
    std::string port;
    LineSetting line;
    DeviceProtocol protocol = DeviceProtocol::Vexa68; // Asking
    std::uint8_t address = 0;                         // Asking
    std::size_t done = 0, total = 0;                  // steps
    double secondsLeft = 0;                           // at most, at the turnaround now assumed
};

// Why a port was not scanned.
struct SkippedPort {
    std::string port;
    int error = 0; // EBUSY: another program holds it
};

struct ScanResult {
    std::vector<FoundSensor> found;
    std::vector<SkippedPort> skipped;
    bool cancelled = false;
    double seconds = 0;
};

// What the scan reports as it goes; called on the scan's thread.
class ScanObserver {
public:
    virtual ~ScanObserver() = default;
    virtual void progress(const ScanProgress& p) { (void)p; }
    virtual void found(const FoundSensor& s) { (void)s; }
    virtual void skipped(const SkippedPort& p) { (void)p; }
};

class SensorScanner {
public:
    SensorScanner(ScanLine& line, ScanObserver& observer) : m_line(line), m_observer(observer) {}

    ScanResult run(const ScanRequest& request);
    void cancel() { m_cancel.store(true); }
    bool cancelled() const { return m_cancel.load(); }

    // The longest the scan of the request can take with nothing answering (each port
    // opening at once), at the first turnaround: the bound a full scan states.
    static double WorstCaseSeconds(const ScanRequest& request);

    // The order of the scan and one port's scan in progress (SensorScan.cpp).
    struct Plan;
    struct PortRun;

private:
    bool scanPort(const Plan& plan, std::size_t portIndex, ScanResult& result);
    bool quickStage(PortRun& run, const LineSetting& s);
    bool sweepStage(PortRun& run, const LineSetting& s);
    bool listen(PortRun& run, const LineSetting& s);
    bool ask(PortRun& run, const LineSetting& s, DeviceProtocol p, std::uint8_t address, SensorModel variant,
             bool& answered, bool& refused);
    bool drain(PortRun& run, double until);
    void heard(PortRun& run, const std::vector<HeardFrame>& frames, const LineSetting& s, bool listening);
    void report(PortRun& run, FoundSensor s);
    void step(PortRun& run, ScanProgress::Step kind, const LineSetting& s, DeviceProtocol p,
              std::uint8_t address);

    ScanLine& m_line;
    ScanObserver& m_observer;
    std::atomic<bool> m_cancel{false};
    const Plan* m_plan = nullptr;
    std::size_t m_done = 0;
};

// English one-line texts for a program without a window (kinetra-logger).
std::string DescribeProgress(const ScanProgress& p);
std::string DescribeFound(const FoundSensor& s);
inline void PrintTo(const LineSetting& s, std::ostream* os) {
    *os << LineText(s);
}

} // namespace kinetra
