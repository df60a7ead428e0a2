// The two receive state machines: Parse68 for the 68 frames and ParseModbus for
// Modbus RTU. Both take the received bytes in order, find a frame start, collect the
// frame to its announced length, check its sum or CRC, count it, and decode a data
// frame into the measurement record or report a confirmed settings answer. Every
// byte taken into a frame goes into the serial trace. They run on the window's
// thread only; a frame may span any number of blocks and a block may hold several.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/SerialTrace.h"

namespace kinetra {

enum class RxState : std::int32_t {
    RxIdle = 0,     // hunting for a frame start
    RxAwaiting = 1, // a request was just written; hunting for its answer
    RxHeader = 2,   // a frame start has been seen
    RxData = 3,     // collecting a data frame
    RxShort = 4,    // collecting a 68 short answer or a Modbus write echo
    RxTimedOut = 5, // the answer timer expired; a partial frame is abandoned
};

inline constexpr std::size_t kRxBufferSize = 4096;

// Shared by both parsers, the transmit path (RxAwaiting) and the answer timer
// (RxTimedOut). Byte 0 of the buffer is the first byte of the frame.
struct RxContext {
    RxState state = RxState::RxIdle;
    std::array<std::uint8_t, kRxBufferSize> buffer{};
    std::int32_t count = 0;

    // Back to hunting with nothing collected: a frame in progress belongs to the
    // protocol, model and address it was started under.
    void reset() {
        state = RxState::RxIdle;
        count = 0;
        buffer.fill(0);
    }
};

// The window's receive counters. The rate update reads and clears m_frameCount once
// a second and resets the miscount after a second without data frames.
struct RxCounters {
    std::int32_t m_frameCount = 0; // data frames completed since the last rate tick, valid or not
    double m_errorCount = 0;       // data frames that failed the sum or CRC
    std::string m_errorText = "0"; // m_errorCount as "%.f", shown as "Miscount"

    void countError();
    void resetErrors();
};

// What the parsers ask of the window.
class RxOwner {
public:
    virtual ~RxOwner() = default;
    virtual void stopAnswerTimer() = 0;  // timer 3
    virtual void postSettingReply() = 0; // post WM_SETTING_REPLY (0, 0)
};

class RxParser {
public:
    RxParser(RxContext& rx, RxCounters& counters, MeasurementState& measurement,
             const ProtocolState& protocol, SerialTrace& trace, RxOwner& owner)
        : m_rx(rx), m_counters(counters), m_measure(measurement), m_protocol(protocol), m_trace(trace),
          m_owner(owner) {}

    // Handlers of WM_RX_68 and WM_RX_MODBUS; both return 1.
    int Parse68(const std::uint8_t* bytes, std::size_t count);
    int ParseModbus(const std::uint8_t* bytes, std::size_t count);

    // With several sensors on one line, a 68 frame that carries another device's
    // address is dropped unseen (Modbus frames are only ever taken from the device's
    // own address). Off for the window, which takes every frame of the line.
    void setOwnAddressOnly(bool on) { m_ownAddressOnly = on; }

private:
    bool huntFrameStart(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t first);
    void startFrame(std::uint8_t b);
    void store(const std::uint8_t* bytes, std::size_t n);
    void abandonFrame();
    void complete68Data();
    void complete68Short();
    bool foreign68() const;
    void completeModbusRead();
    void completeModbusEcho();
    void acceptData(const PayloadForm& form, const std::uint8_t* data);

    RxContext& m_rx;
    RxCounters& m_counters;
    MeasurementState& m_measure;
    const ProtocolState& m_protocol;
    SerialTrace& m_trace;
    RxOwner& m_owner;
    bool m_ownAddressOnly = false;
    std::size_t m_bytesAfter = 0; // bytes of the block after the frame being completed
};

} // namespace kinetra
