// The simulator's encoders against hand-worked bytes, and its answers decoded by the
// program's own decoders: what the sensor meant to send must be what the host reads.
#include "protocol/FrameCodec.h"
#include "simulator/DeviceCodec.h"
#include "simulator/RequestReader.h"
#include "simulator/SensorDevice.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kinetra::sim;
using kinetra::AccelUnit;
using kinetra::CommandKind;
using kinetra::DeviceProtocol;
using kinetra::FrequencySource;
using kinetra::MeasurementRecord;
using kinetra::SensorModel;

namespace {

TEST(SimCodec, ChecksumsMatchKnownValues) {
    // The ASCII digits 1 to 9, a common CRC check input.
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc16(text, sizeof text), 0x4B37);
    // A frame with its CRC appended low byte first has a CRC of 0.
    const Bytes f = withCrc({0x01, 0x03, 0x00, 0x00, 0x00, 0x18});
    // withCrc appends 0x45 then 0xC0, low byte first.
    EXPECT_EQ(f, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x18, 0x45, 0xC0}));
    EXPECT_EQ(crc16(f.data(), f.size()), 0);
    // frame68 adds header and length 4; checksum 0x04+0x01+0x53 = 0x58.
    EXPECT_EQ(frame68(0x01, 0x53, {}), (Bytes{0x68, 0x04, 0x01, 0x53, 0x58}));
    // A short answer with data 0: checksum 0x05+0x01+0x0F+0x00 = 0x15.
    EXPECT_EQ(shortAnswer68(0x01, 0x0F, 0), (Bytes{0x68, 0x05, 0x01, 0x0F, 0x00, 0x15}));
}

TEST(SimCodec, Bcd3EncodesSignDigitsAndClamps) {
    struct Row {
        double g;
        std::array<std::uint8_t, 3> bytes;
    };
    // The rows show the top nibble as the sign (1 for negative), then five digits with three
    // decimals: 12.3456 rounds to 12.346, and anything past ±99.999 clamps to all nines.
    const Row rows[] = {
        {1.234, {0x00, 0x12, 0x34}},   {-0.5, {0x10, 0x05, 0x00}},    {-0.001, {0x10, 0x00, 0x01}},
        {12.3456, {0x01, 0x23, 0x46}}, {99.999, {0x09, 0x99, 0x99}},  {150.0, {0x09, 0x99, 0x99}},
        {-150.0, {0x19, 0x99, 0x99}},  {-0.0004, {0x00, 0x00, 0x00}}, // rounds to zero: no negative zero
    };
    for (const Row& r : rows)
        EXPECT_EQ(encodeBcd3(r.g), r.bytes) << r.g;
}

TEST(SimCodec, Biased24IsLittleEndianAroundNinetyThousand) {
    // 0.0 encodes 0x015F90 = 90000, least significant byte first; each unit adds 1000, so -90
    // gives 0, anything lower clamps to 0, and 1e9 clamps to 0xFFFFFF.
    EXPECT_EQ(encodeBiased24(0.0), (std::array<std::uint8_t, 3>{0x90, 0x5F, 0x01}));
    EXPECT_EQ(encodeBiased24(-90.0), (std::array<std::uint8_t, 3>{0x00, 0x00, 0x00}));
    EXPECT_EQ(encodeBiased24(-100.0), (std::array<std::uint8_t, 3>{0x00, 0x00, 0x00})); // clamped
    EXPECT_EQ(encodeBiased24(1.0), (std::array<std::uint8_t, 3>{0x78, 0x63, 0x01}));    // 91000
    EXPECT_EQ(encodeBiased24(1e9), (std::array<std::uint8_t, 3>{0xFF, 0xFF, 0xFF}));
}

TEST(SimCodec, ScaledIntegersRoundAndClamp) {
    // The value is divided by the step and rounded: 1.0 / 1e-6 = 1000000.
    EXPECT_EQ(scaleToInt32(1.0, 1e-6), 1000000);
    // -1.5 steps rounds to -2, away from zero.
    EXPECT_EQ(scaleToInt32(-0.0000015, 1e-6), -2);
    EXPECT_EQ(scaleToInt32(1e12, 1e-6), INT32_MAX);
    EXPECT_EQ(scaleToInt16(12.5, 0.1), 125);
    EXPECT_EQ(scaleToInt16(1000.0, 0.01), INT16_MAX); // 1000 Hz output rate does not fit 0.01 Hz steps
    EXPECT_EQ(scaleToInt16(-1e9, 0.1), INT16_MIN);
}

TEST(SimCodec, FullBlockFieldsSitWhereTheHostReadsThem) {
    Sample s;
    s.acc = {1.0, 0, 0};
    s.fre = {0, 0, 50.0};
    s.outputRateHz = 100;
    const Bytes d = encodePayload(Payload::FullBlock, s);
    ASSERT_EQ(d.size(), 44u);
    // X acceleration 1.0 in steps of 1e-6 is 1000000, or 0x000F4240, most significant byte first.
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), (Bytes{0x00, 0x0F, 0x42, 0x40}));
    EXPECT_EQ(Bytes(d.begin() + 12, d.begin() + 14), (Bytes{0x27, 0x10})); // 10000 x 0.01 Hz
    // Z frequency 50 Hz in 0.1 Hz steps is 500, or 0x01F4.
    EXPECT_EQ(Bytes(d.begin() + 18, d.begin() + 20), (Bytes{0x01, 0xF4})); // Z frequency 500 x 0.1 Hz
    // The 48-byte form is 4 status bytes and the same block.
    const Bytes s48 = encodePayload(Payload::StatusFullBlock, s);
    EXPECT_EQ(Bytes(s48.begin(), s48.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(Bytes(s48.begin() + 4, s48.end()), d);
}

// Every answer form: the host builds its read request, the simulated sensor finds it in
// its input and answers, and the host's decoders read the values the sensor sampled.
struct RoundTrip {
    Protocol protocol;
    Model model;
    int layout;
    std::uint8_t function; // Modbus read function
    double accTol, dispTol;
    bool full; // carries frequency, velocity and displacement
};

class SimRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SimRoundTrip, HostDecodesWhatTheSensorSampled) {
    const RoundTrip& c = GetParam();
    SimOptions o;
    o.protocol = c.protocol;
    o.model = c.model;
    o.layout = c.layout;
    o.address = 7;
    o.noiseG = 0.01;
    o.waves = {{{12.5, 1.5, 0.25}, {25.0, 0.75, -0.5}, {50.0, 1.9, 1.0}}};
    SensorDevice device(o);
    const double t = 0.0123;
    // A separate SignalModel with the same waves, noise and seed gives, for time t and index 0,
    // the sample the device should encode.
    const Sample want = SignalModel(o.waves, o.noiseG, o.seed).at(t, 0);

    const auto hostModel = static_cast<SensorModel>(c.model);
    // Modbus answers use the function under test to pick the host's 03 or 04 protocol.
    const DeviceProtocol hostProtocol = c.protocol == Protocol::Vexa68 ? DeviceProtocol::Vexa68
                                        : c.function == 0x04           ? DeviceProtocol::Modbus04
                                                                       : DeviceProtocol::Modbus03;
    // The host's own read request, addressed to 7 like the simulated sensor.
    const auto request = kinetra::BuildRequest(hostProtocol, CommandKind::Read, 7, 0, hostModel);
    ASSERT_TRUE(request);
    RequestReader reader(c.protocol);
    const auto events = reader.feed(request->data(), request->size);
    // The reader must find exactly one whole request in those bytes.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, ReaderEvent::Request);
    const auto reply = device.onRequest(events[0].bytes, t);
    ASSERT_TRUE(reply);
    const Bytes& f = reply->frame;

    std::optional<kinetra::PayloadForm> form;
    const std::uint8_t* data = nullptr;
    if (c.protocol == Protocol::Vexa68) {
        ASSERT_EQ(f[0], 0x68);
        ASSERT_EQ(f[1], c.layout);
        // In a 68 frame the second byte is the layout, which is also the frame size minus one.
        ASSERT_EQ(f.size(), static_cast<std::size_t>(c.layout) + 1);
        EXPECT_EQ(f[2], 7);
        // The checksum is the 8-bit sum from the length byte through the last data byte.
        EXPECT_EQ(kinetra::Sum8(f.data() + 1, f.size() - 2), f.back());
        form = kinetra::Form68(f[1]);
        // Data starts after header, length, address and command.
        data = f.data() + 4;
    } else {
        EXPECT_EQ(f[0], 7);
        EXPECT_EQ(f[1], c.function);
        // Byte count plus address, function, count and two CRC bytes.
        ASSERT_EQ(f.size(), f[2] + 5u);
        // A frame that carries its own CRC has a CRC of 0, as the checksum test shows.
        EXPECT_EQ(kinetra::Crc16(f.data(), f.size()), 0);
        form = kinetra::FormModbus(hostModel, hostProtocol, f[2]);
        data = f.data() + 3;
    }
    ASSERT_TRUE(form);
    // The form never needs more bytes than the frame holds after the data start, so decoding stays
    // inside it.
    ASSERT_LE(form->bytesNeeded(), f.size() - (data - f.data()));
    MeasurementRecord rec;
    FrequencySource source = FrequencySource::Device;
    kinetra::DecodePayload(*form, data, AccelUnit::G, rec, source);

    const double acc[] = {rec.xAcc, rec.yAcc, rec.zAcc};
    const double fre[] = {rec.xFre, rec.yFre, rec.zFre};
    const double vel[] = {rec.xVel, rec.yVel, rec.zVel};
    const double disp[] = {rec.xDisp, rec.yDisp, rec.zDisp};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(acc[a], want.acc[a], c.accTol) << "axis " << a;
        if (c.full) {
            EXPECT_NEAR(fre[a], want.fre[a], 0.05) << "axis " << a;
            EXPECT_NEAR(vel[a], want.vel[a], 6e-7) << "axis " << a;
            EXPECT_NEAR(disp[a], want.disp[a], c.dispTol) << "axis " << a;
        }
    }
    // Forms that carry frequency keep the Device source; the others switch it to Spectrum.
    EXPECT_EQ(source, c.full ? FrequencySource::Device : FrequencySource::Spectrum);
}

// For 68 the layout is the frame's length byte; for Modbus it is the data byte count, and A and B
// use layout 0.
INSTANTIATE_TEST_SUITE_P(EveryForm, SimRoundTrip,
                         ::testing::Values(RoundTrip{Protocol::Vexa68, Model::A, 13, 0, 6e-4, 0, false},
                                           RoundTrip{Protocol::Vexa68, Model::B, 16, 0, 6e-7, 0, false},
                                           RoundTrip{Protocol::Vexa68, Model::C, 45, 0, 6e-4, 6e-8, true},
                                           RoundTrip{Protocol::Vexa68, Model::D, 48, 0, 6e-7, 6e-7, true},
                                           RoundTrip{Protocol::Modbus, Model::A, 0, 0x03, 6e-4, 0, false},
                                           RoundTrip{Protocol::Modbus, Model::B, 0, 0x04, 6e-4, 0, false},
                                           RoundTrip{Protocol::Modbus, Model::C, 44, 0x03, 6e-4, 6e-8, true},
                                           RoundTrip{Protocol::Modbus, Model::C, 48, 0x04, 6e-4, 6e-8, true},
                                           RoundTrip{Protocol::Modbus, Model::C, 12, 0x03, 6e-4, 0, false},
                                           RoundTrip{Protocol::Modbus, Model::D, 44, 0x04, 6e-7, 6e-7, true},
                                           RoundTrip{Protocol::Modbus, Model::D, 48, 0x03, 6e-7, 6e-7, true},
                                           RoundTrip{Protocol::Modbus, Model::D, 12, 0x04, 6e-7, 0, false}));

TEST(SimCodec, AnswerSizesPerLayout) {
    // Modbus TX610A/B: 9 data bytes for 03, 12 for 04, whatever the layout.
    SimOptions o;
    o.protocol = Protocol::Modbus;
    o.address = 1;
    SensorDevice d(o);
    // frame[2] is the Modbus byte count; the register count of 4 does not change it.
    EXPECT_EQ(d.onRequest(withCrc({1, 0x03, 0, 2, 0, 4}), 0)->frame[2], 9);
    EXPECT_EQ(d.onRequest(withCrc({1, 0x04, 0, 2, 0, 4}), 0)->frame[2], 12);
}

} // namespace
