#include <gtest/gtest.h>

#include "protocol/LineTiming.h"

namespace kinetra {
namespace {

using std::chrono::microseconds;

TEST(LineTiming, AnswerSizesOfEachProtocolAndModel) {
    struct Case {
        DeviceProtocol protocol;
        SensorModel model;
        std::size_t usual, longest;
    };
    const Case cases[] = {
        // 68: length 16 (17 bytes) for the acceleration models, length 48 (49 bytes) for the others
        {DeviceProtocol::Vexa68, SensorModel::TX610A, 17, 17},
        {DeviceProtocol::Vexa68, SensorModel::TX610D, 49, 49},
        // Modbus: byte count 12 (17 bytes); the velocity models send 44 (49 bytes), at most 48 (53)
        {DeviceProtocol::Modbus03, SensorModel::TX610B, 17, 17},
        {DeviceProtocol::Modbus03, SensorModel::TX610C, 49, 53},
        {DeviceProtocol::Modbus04, SensorModel::TX610D, 49, 53},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.protocol) << "/" << static_cast<int>(c.model));
        EXPECT_EQ(ReadAnswerSize(c.protocol, c.model), c.usual);
        EXPECT_EQ(LongestReadAnswer(c.protocol, c.model), c.longest);
    }
    EXPECT_EQ(ReadRequestSize(DeviceProtocol::Vexa68), 5u);
    EXPECT_EQ(ReadRequestSize(DeviceProtocol::Modbus04), 8u);
}

// 3.5 characters, and at least 1.75 ms above 19200 baud, rounded up to whole
// microseconds; never less than a port asks.
TEST(LineTiming, QuietTimeFollowsTheModbusRule) {
    struct Case {
        int baud;
        char parity;
        long long atLeastUs;
        long long quietUs;
    };
    const Case cases[] = {
        {9600, 'N', 0, 3646},                               // 3.5 x 10 / 9600 = 3645.8 us
        {9600, 'E', 0, 4011},                               // 3.5 x 11 / 9600 = 4010.4 us
        {19200, 'N', 0, 1823},                              // still characters at 19200
        {38400, 'N', 0, 1750},                              // 911.5 us of characters: the fixed 1.75 ms
        {115200, 'N', 0, 1750},                             // 303.8 us of characters
        {230400, 'O', 0, 1750},  {115200, 'N', 5000, 5000}, // a port that asks more
        {9600, 'N', 1000, 3646},                            // asking less changes nothing
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuietTime(c.baud, c.parity, microseconds(c.atLeastUs)).count(), c.quietUs)
            << c.baud << c.parity << " at least " << c.atLeastUs;
}

TEST(LineTiming, CharacterTimes) {
    EXPECT_DOUBLE_EQ(CharacterSeconds(9600, 'N'), 10 / 9600.0);
    EXPECT_DOUBLE_EQ(CharacterSeconds(2400, 'E'), 11 / 2400.0);
    EXPECT_DOUBLE_EQ(CharacterSeconds(0, 'N'), 0);
}

} // namespace
} // namespace kinetra
