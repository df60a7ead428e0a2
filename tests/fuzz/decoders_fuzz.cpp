// The frame decoders and builders: every payload form of either protocol on any
// data bytes (exactly as many as the form needs, so a read past them is caught),
// the field decoders, and the sum and CRC with the properties the parsers rely on.
#include <vector>

#include "protocol/FrameCodec.h"
#include "tests/fuzz/FuzzInput.h"

using namespace kinetra;
using kinetra::fuzz::FuzzInput;
using kinetra::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const std::uint8_t pick = in.byte();
    const std::uint8_t count = in.byte();
    const auto unit = (pick & 0x40) ? AccelUnit::Mps2 : AccelUnit::G;
    const auto model = static_cast<SensorModel>(pick % 4);
    const auto protocol = static_cast<DeviceProtocol>((pick >> 2) % 3);

    // A request for any command, value and address.
    const auto kind = static_cast<CommandKind>(in.byte() % 8);
    const std::uint8_t value = in.byte();
    const std::uint8_t address = in.byte();
    if (const auto req = BuildRequest(protocol, kind, address, value, model)) {
        require(req->size <= req->bytes.size());
        if (protocol == DeviceProtocol::Vexa68)
            require(req->bytes[0] == 0x68 &&
                    Sum8(req->data() + 1, req->size - 2) == req->bytes[req->size - 1]);
        else
            require(req->size == 8 && Crc16(req->data(), req->size) == 0);
    }

    const auto rest = in.rest();
    const std::optional<PayloadForm> form =
        (pick & 0x80) ? Form68(count) : std::optional<PayloadForm>(FormModbus(model, protocol, count));
    if (form && form->layout && rest.size() >= form->bytesNeeded()) {
        // A buffer of exactly the needed size: AddressSanitizer sees any byte beyond.
        const std::vector<std::uint8_t> payload(rest.begin(), rest.begin() + form->bytesNeeded());
        MeasurementRecord record;
        FrequencySource source = FrequencySource::Device;
        DecodePayload(*form, payload.data(), unit, record, source);
    }

    if (rest.size() >= 4) {
        const std::vector<std::uint8_t> field(rest.begin(), rest.begin() + 4);
        DecodeBcd3(field.data(), unit);
        DecodeBiased24(field.data(), unit);
        DecodeInt32BE(field.data());
        DecodeInt16BE(field.data());
    }

    // A frame followed by its own CRC, low byte first, checks to 0; the 8-bit sum
    // of bytes and their negated sum is 0.
    std::vector<std::uint8_t> frame(rest.begin(), rest.end());
    const std::uint16_t crc = Crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    require(Crc16(frame.data(), frame.size()) == 0);
    frame.resize(rest.size());
    frame.push_back(static_cast<std::uint8_t>(-Sum8(frame.data(), frame.size())));
    require(Sum8(frame.data(), frame.size()) == 0);
    return 0;
}
