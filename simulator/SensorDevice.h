// The simulated TX610: what it answers to each request and which of its settings a
// command changes. A setting takes effect only after its answer has gone out (the
// answer still goes at the old baud rate, from the old address), so a request returns
// the answer and the change for the caller to apply once the answer is on the line.
#pragma once

#include "simulator/DeviceCodec.h"
#include "simulator/SignalModel.h"
#include "simulator/SimOptions.h"

#include <optional>

namespace kinetra::sim {

struct Setting {
    enum Kind { Baud, OutputRate, Address, Parity, Save } kind;
    int value; // baud index, output-rate index, address, parity register value
};

struct Reply {
    Bytes frame;
    std::optional<Setting> after;
};

class SensorDevice {
public:
    explicit SensorDevice(const SimOptions& o);

    // A complete request frame (checksum already good). Nothing comes back for a
    // request addressed to another device or one the sensor does not know.
    std::optional<Reply> onRequest(const Bytes& request, double t);
    void apply(const Setting& s);

    // The data frame for time t (seconds), as a read answer or an unasked frame.
    Bytes dataFrame(double t);

    Protocol protocol() const { return m_protocol; }
    int address() const { return m_address; }
    int baud() const { return kBaudRates[static_cast<std::size_t>(m_baudIndex)]; }
    Parity parity() const { return m_parity; }
    // Whether the sensor hears a host whose line is at hostBaud: at its own rate, and
    // the host's confirming repeat of a Modbus write also at the rate before it.
    bool hears(int hostBaud) const {
        return hostBaud == baud() || (!m_lastWrite.empty() && hostBaud == m_baudBeforeWrite);
    }
    OutputMode mode() const { return m_mode; }
    int rateHz() const { return kOutputRates[static_cast<std::size_t>(m_rateIndex)]; }

private:
    std::optional<Reply> on68(const Bytes& r, double t);
    std::optional<Reply> onModbus(const Bytes& r, double t);

    Protocol m_protocol;
    Model m_model;
    int m_address;
    OutputMode m_mode;
    int m_rateIndex;
    int m_baudIndex;
    Parity m_parity;
    int m_layout;
    bool m_nak;
    int m_exceptionCode;                // Modbus: the answer to a read outside the registers; 0: none
    std::uint8_t m_readFunction = 0x03; // Modbus: the function of the last read, also used for unasked frames
    SignalModel m_signal;
    std::uint64_t m_sampleIndex = 0;
    Bytes m_lastWrite; // Modbus: the write just echoed; its repeat is echoed too
    int m_baudBeforeWrite = 0;
};

} // namespace kinetra::sim
