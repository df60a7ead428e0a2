// The simulated sensor's request handling: which requests it answers, the settings
// commands and when they take effect, and finding requests in a noisy byte stream.
#include "protocol/FrameCodec.h"
#include "simulator/RequestReader.h"
#include "simulator/SensorDevice.h"

#include <gtest/gtest.h>

using namespace kinetra::sim;
using kinetra::CommandKind;
using kinetra::DeviceProtocol;
using kinetra::SensorModel;

namespace {

// Builds a 68 request through the protocol codec and copies only the first size bytes of the
// builder's buffer. The model defaults to TX610A, whose read command the tests below use unless
// they pass another.
Bytes host68(CommandKind kind, std::uint8_t address, std::uint8_t value = 0,
             SensorModel m = SensorModel::TX610A) {
    const auto f = kinetra::Build68Request(kind, address, value, m);
    return Bytes(f->bytes.begin(), f->bytes.begin() + f->size);
}

// Same for Modbus, with the function code as a parameter. It is 0x03 by default, so a read asks
// for holding registers unless a test passes 0x04.
Bytes hostModbus(CommandKind kind, std::uint8_t address, std::uint8_t value = 0,
                 SensorModel m = SensorModel::TX610A, std::uint8_t fn = 0x03) {
    const auto f = kinetra::BuildModbusRequest(kind, address, fn, value, m);
    return Bytes(f->bytes.begin(), f->bytes.begin() + f->size);
}

// Only the address is set. Protocol, baud (9600) and the rest stay at the SimOptions defaults,
// which the 68 tests here rely on.
SimOptions options68(int address = 1) {
    SimOptions o;
    o.address = address;
    return o;
}

// As options68, but switched to Modbus.
SimOptions optionsModbus(int address = 1) {
    SimOptions o;
    o.protocol = Protocol::Modbus;
    o.address = address;
    return o;
}

TEST(SimDevice68, AnswersReadsForItsOwnAddressOnly) {
    SensorDevice d(options68(1));
    EXPECT_TRUE(d.onRequest(host68(CommandKind::Read, 1), 0));
    // 0x18 (the velocity models' read) also gets the model's frame.
    const auto r = d.onRequest(host68(CommandKind::Read, 1, 0, SensorModel::TX610C), 0);
    ASSERT_TRUE(r);
    // Byte 1 is the 68 length byte: 13 means a 14-byte frame. So the TX610C read is answered with
    // the default model's frame, not a 49-byte one.
    EXPECT_EQ(r->frame[1], 13);
    // Address 2 is foreign to a device at 1, so onRequest returns nothing rather than an error
    // frame.
    EXPECT_FALSE(d.onRequest(host68(CommandKind::Read, 2), 0));
    EXPECT_FALSE(d.onRequest(frame68(1, 0x42, {}), 0)); // unknown command: no answer
}

TEST(SimDevice68, SettingsAnswerShortThenTakeEffect) {
    SensorDevice d(options68(1));
    struct Row {
        CommandKind kind;
        std::uint8_t value;
        std::uint8_t command;
    };
    // SetAddress comes last so every earlier row still reaches the device at address 1. Baud index
    // 6 and rate index 9 must map to 230400 and 300 Hz, as the checks after the loop expect.
    const Row rows[] = {{CommandKind::SetBaud, 6, 0x0B},
                        {CommandKind::SetOutputRate, 9, 0x0C},
                        {CommandKind::SaveSettings, 0, 0x53},
                        {CommandKind::SetAddress, 5, 0x0F}};
    for (const Row& row : rows) {
        const auto r = d.onRequest(host68(row.kind, 1, row.value), 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->frame, shortAnswer68(1, row.command, 0)); // from the old address, status 0
        ASSERT_TRUE(r->after);
        // Changes land only here. The loop applies each one before the next request, so the last
        // row moves the device to address 5.
        d.apply(*r->after);
    }
    EXPECT_EQ(d.baud(), 230400);
    EXPECT_EQ(d.rateHz(), 300);
    EXPECT_EQ(d.address(), 5);
    EXPECT_EQ(d.mode(), OutputMode::Answer); // a rate alone does not start output
    // The old address no longer answers once the address change is applied.
    EXPECT_FALSE(d.onRequest(host68(CommandKind::Read, 1), 0));
    EXPECT_TRUE(d.onRequest(host68(CommandKind::Read, 5), 0));
}

TEST(SimDevice68, NotBeforeTheAnswerIsOut) {
    SensorDevice d(options68(1));
    // Baud index 0 is expected to mean 2400, against the default 9600.
    const auto r = d.onRequest(host68(CommandKind::SetBaud, 1, 0), 0);
    ASSERT_TRUE(r && r->after);
    EXPECT_EQ(d.baud(), 9600); // still the old rate until the caller applies it
    d.apply(*r->after);
    EXPECT_EQ(d.baud(), 2400);
}

TEST(SimDevice68, AddressZeroFrameIsTakenWhateverTheAddress) {
    SensorDevice d(options68(42));
    // The request asks for address 0 while the device sits at 42. The answer still comes from 42,
    // and only the applied change moves it to 0.
    const auto r = d.onRequest(host68(CommandKind::SetAddress, 42, 0), 0);
    ASSERT_TRUE(r && r->after);
    EXPECT_EQ(r->frame, shortAnswer68(42, 0x0F, 0));
    d.apply(*r->after);
    EXPECT_EQ(d.address(), 0);
    // Other commands with the 0xFF address byte are for someone else.
    EXPECT_FALSE(d.onRequest(frame68(0xFF, 0x0B, {2}), 0));
}

TEST(SimDevice68, RateIndexZeroStartsOutputAtTheLastRate) {
    // The configured rate is 50 Hz, so index 0 must leave the rate there and only switch the mode
    // to Auto.
    SimOptions o = options68(1);
    o.rateHz = 50;
    SensorDevice d(o);
    const auto r = d.onRequest(host68(CommandKind::SetOutputRate, 1, 0), 0);
    ASSERT_TRUE(r && r->after);
    d.apply(*r->after);
    EXPECT_EQ(d.mode(), OutputMode::Auto);
    EXPECT_EQ(d.rateHz(), 50);
}

TEST(SimDevice68, RefusalsChangeNothing) {
    SimOptions o = options68(1);
    // With nak set the device refuses settings: the short answer carries status 1 and no deferred
    // change.
    o.nak = true;
    SensorDevice nak(o);
    const auto r = nak.onRequest(host68(CommandKind::SetAddress, 1, 9), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame, shortAnswer68(1, 0x0F, 1));
    EXPECT_FALSE(r->after);
    EXPECT_TRUE(nak.onRequest(host68(CommandKind::Read, 1), 0)); // reads still answered

    SensorDevice d(options68(1));
    // frame68 builds the raw frame directly because the codec would not make an index 7. Byte 4 of
    // the short answer is the status, after start, length, address and command.
    const auto bad = d.onRequest(frame68(1, 0x0B, {7}), 0); // no baud index 7
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->frame[4], 1);
    EXPECT_FALSE(bad->after);
}

TEST(SimDeviceModbus, ReadsAnswerWithTheFunctionAsked) {
    SensorDevice d(optionsModbus(3));
    // Each read function must come back in the answer's byte 1, after the address in byte 0.
    for (std::uint8_t fn : {0x03, 0x04}) {
        const auto r = d.onRequest(hostModbus(CommandKind::Read, 3, 0, SensorModel::TX610A, fn), 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->frame[0], 3);
        EXPECT_EQ(r->frame[1], fn);
    }
    EXPECT_FALSE(d.onRequest(hostModbus(CommandKind::Read, 4), 0));
}

TEST(SimDeviceModbus, WritesAreEchoedAndTakeEffectAfter) {
    SensorDevice d(optionsModbus(1));
    struct Row {
        CommandKind kind;
        std::uint8_t value;
    };
    // Baud index 5, parity code 0 and rate index 8 are expected to give 115200, Even and 1000 Hz.
    const Row rows[] = {
        {CommandKind::SetBaud, 5}, {CommandKind::SetParity, 0}, {CommandKind::SetOutputRate, 8}};
    for (const Row& row : rows) {
        const Bytes w = hostModbus(row.kind, 1, row.value);
        const auto r = d.onRequest(w, 0);
        ASSERT_TRUE(r && r->after);
        // A Modbus write is answered by echoing the request byte for byte.
        EXPECT_EQ(r->frame, w);
        d.apply(*r->after);
    }
    EXPECT_EQ(d.baud(), 115200);
    EXPECT_EQ(d.parity(), Parity::Even);
    EXPECT_EQ(d.rateHz(), 1000);
}

// The host writes each setting twice and only the second echo confirms it; the second
// write still goes to the old address.
TEST(SimDeviceModbus, AddressChangeEchoesTheHostsRepeat) {
    SensorDevice d(optionsModbus(1));
    const Bytes w = hostModbus(CommandKind::SetAddress, 1, 5);
    const auto first = d.onRequest(w, 0);
    ASSERT_TRUE(first && first->after);
    // Applying the first write moves the device to 5 at once, yet it must still answer the host's
    // repeat sent to the old address 1.
    d.apply(*first->after);
    EXPECT_EQ(d.address(), 5);
    const auto second = d.onRequest(w, 0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->frame, w);
    // Only the one repeat: after it the old address is foreign.
    EXPECT_FALSE(d.onRequest(w, 0));
    EXPECT_FALSE(d.onRequest(hostModbus(CommandKind::Read, 1), 0));
    EXPECT_TRUE(d.onRequest(hostModbus(CommandKind::Read, 5), 0));
}

TEST(SimDeviceModbus, ExceptionsForUnknownFunctionsRegistersAndValues) {
    SimOptions o = optionsModbus(1);
    SensorDevice d(o);
    struct Row {
        Bytes request;
        std::uint8_t code;
    };
    // Each body is address, function, register high and low, value high and low, and withCrc
    // appends the CRC. Exception codes 1, 2 and 3 cover an unknown function, an unknown register
    // and a bad value.
    const Row rows[] = {
        {withCrc({1, 0x10, 0, 0x11, 0, 1}), 0x01}, // function
        {withCrc({1, 0x06, 0, 0x20, 0, 1}), 0x02}, // register
        {withCrc({1, 0x06, 0, 0x12, 0, 2}), 0x03}, // baud value must be 159..165
        {withCrc({1, 0x06, 0, 0x09, 0, 3}), 0x03}, // parity code
        {withCrc({1, 0x06, 0, 0x11, 0, 0}), 0x03}, // address 0
    };
    for (const Row& row : rows) {
        const auto r = d.onRequest(row.request, 0);
        ASSERT_TRUE(r);
        // modbusException is built from the request's own function byte, so each row also checks
        // the function echoed in the exception.
        EXPECT_EQ(r->frame, modbusException(1, row.request[1], row.code));
        EXPECT_FALSE(r->after);
    }
    // A second device built with nak set refuses even a valid baud write, with exception code 4.
    o.nak = true;
    SensorDevice nak(o);
    const auto r = nak.onRequest(hostModbus(CommandKind::SetBaud, 1, 2), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame, modbusException(1, 0x06, 0x04));
}

// --- finding requests in the received bytes

std::vector<ReaderEvent> feedAll(RequestReader& r, const Bytes& b) {
    // Hands the whole buffer to the reader in one call, so all events of a stream come back
    // together.
    return r.feed(b.data(), b.size());
}

TEST(SimReader, FindsRequestsBetweenJunkBadSumsAndCutFrames) {
    RequestReader r(Protocol::Vexa68);
    const Bytes read = host68(CommandKind::Read, 1);
    // Three junk bytes come first, then a bad-sum frame: 0x04+0x01+0x04 is 0x09, not 0x0A. The
    // reader drops all 8 bytes as one event before the valid read.
    Bytes stream{0x00, 0x68, 0x09}; // junk, then a start with a length no request has
    stream.insert(stream.end(), {0x68, 0x04, 0x01, 0x04, 0x0A}); // bad sum
    stream.insert(stream.end(), read.begin(), read.end());
    const auto events = feedAll(r, stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ReaderEvent::Dropped);
    EXPECT_EQ(events[0].bytes.size(), 8u);
    EXPECT_EQ(events[1].kind, ReaderEvent::Request);
    EXPECT_EQ(events[1].bytes, read);
    // Nothing is left buffered once the read has been taken out.
    EXPECT_EQ(r.pending(), 0u);
}

TEST(SimReader, RequestSplitAcrossBlocksCompletesOnItsLastByte) {
    for (Protocol p : {Protocol::Vexa68, Protocol::Modbus}) {
        RequestReader r(p);
        const Bytes req =
            p == Protocol::Vexa68 ? host68(CommandKind::SetBaud, 1, 3) : hostModbus(CommandKind::Read, 1);
        // Every byte but the last completes nothing and yields no event.
        for (std::size_t i = 0; i + 1 < req.size(); ++i)
            EXPECT_TRUE(r.feed(&req[i], 1).empty());
        const auto events = r.feed(&req.back(), 1);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].bytes, req);
    }
}

TEST(SimReader, ModbusSlidesOverBadCrcAndFindsBackToBackFrames) {
    RequestReader r(Protocol::Modbus);
    Bytes bad = hostModbus(CommandKind::Read, 1);
    // Swapping bytes 6 and 7 of the 8-byte read breaks its CRC. The reader drops those 8 bytes as
    // one event, then finds both following frames even though they come with no gap.
    std::swap(bad[6], bad[7]); // CRC bytes swapped
    const Bytes a = hostModbus(CommandKind::Read, 2);
    const Bytes b = hostModbus(CommandKind::SetAddress, 2, 9);
    Bytes stream = bad;
    stream.insert(stream.end(), a.begin(), a.end());
    stream.insert(stream.end(), b.begin(), b.end());
    const auto events = feedAll(r, stream);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, ReaderEvent::Dropped);
    EXPECT_EQ(events[0].bytes, bad);
    EXPECT_EQ(events[1].bytes, a);
    EXPECT_EQ(events[2].bytes, b);
}

} // namespace
