// The two receive parsers fed any bytes in any chunking, with the window's events
// between blocks: the answer timer, a request written, unit, model, protocol and
// address changes (with or without the window's reset of the receive state, so
// each parser must also cope with a frame the other one left), the rate tick and
// the trace being drained. No byte may land outside the receive buffer.
#include <memory>

#include "measure/Measurement.h"
#include "measure/Spectrum.h"
#include "protocol/RxParser.h"
#include "tests/fuzz/FuzzInput.h"
#include "tests/fuzz/RxEvents.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

namespace {

struct CountingOwner : RxOwner {
    int timerStops = 0;
    int replies = 0;
    void stopAnswerTimer() override { ++timerStops; }
    void postSettingReply() override { ++replies; }
};

using Event = kinetra::fuzz::RxEvent;
using namespace kinetra::fuzz;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    // The large records are made once and copied fresh for each input.
    static const auto pristineMeasure = std::make_unique<const MeasurementState>();
    static const auto pristineSpectrum = std::make_unique<const SpectrumState>();
    static const auto measure = std::make_unique<MeasurementState>();
    static const auto spectrum = std::make_unique<SpectrumState>();
    *measure = *pristineMeasure;
    *spectrum = *pristineSpectrum;
    RxContext rx;
    RxCounters counters;
    ProtocolState protocol;
    SerialTrace trace;
    CountingOwner owner;
    RxParser parser(rx, counters, *measure, protocol, trace, owner);

    const std::uint8_t setup = in.byte();
    protocol.protocol = static_cast<DeviceProtocol>(setup % 3);
    protocol.model = static_cast<SensorModel>((setup >> 2) % 4);
    protocol.deviceAddress = in.byte();

    while (!in.empty()) {
        const auto event = static_cast<Event>(in.byte() % kEvents);
        switch (event) {
        case Block68:
        case BlockModbus:
        case Block68Long:
        case BlockModbusLong: {
            // Long blocks reach the buffer's end in a few steps.
            std::size_t n = in.byte();
            if (event == Block68Long || event == BlockModbusLong) n = n * 32 + in.byte();
            const auto block = in.take(n);
            const int r = (event == Block68 || event == Block68Long)
                              ? parser.Parse68(block.data(), block.size())
                              : parser.ParseModbus(block.data(), block.size());
            require(r == 1);
            break;
        }
        case AnswerTimerExpired:
            rx.state = RxState::RxTimedOut;
            break;
        case RequestWritten:
            rx.state = RxState::RxAwaiting;
            break;
        case UnitChanged:
            setAccelUnit(*measure, in.byte() & 1);
            break;
        case ModelChanged: {
            const std::uint8_t arg = in.byte();
            protocol.model = static_cast<SensorModel>(arg % 4);
            if (arg & 0x80) rx.reset();
            break;
        }
        case ProtocolChanged: {
            const std::uint8_t arg = in.byte();
            protocol.protocol = static_cast<DeviceProtocol>(arg % 3);
            if (arg & 0x80) rx.reset();
            break;
        }
        case AddressChanged:
            protocol.deviceAddress = in.byte();
            if (in.byte() & 0x80) rx.reset();
            break;
        case RateTick: {
            const RateUpdateResult r =
                rateUpdate(*spectrum, static_cast<unsigned>(counters.m_frameCount), in.byte() & 1);
            counters.m_frameCount = 0;
            if (r.clearErrorCount) counters.resetErrors();
            break;
        }
        case TraceDrained:
            trace.take();
            break;
        default:
            break;
        }
        require(rx.count >= 0 && static_cast<std::size_t>(rx.count) <= kRxBufferSize);
        require(counters.m_frameCount >= 0 && counters.m_errorCount >= 0);
    }
    return 0;
}
