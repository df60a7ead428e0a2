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

TEST(LineTiming, CharacterTimes) {
    EXPECT_DOUBLE_EQ(CharacterSeconds(9600, 'N'), 10 / 9600.0);
    EXPECT_DOUBLE_EQ(CharacterSeconds(2400, 'E'), 11 / 2400.0);
    EXPECT_DOUBLE_EQ(CharacterSeconds(0, 'N'), 0);
}

} // namespace
} // namespace kinetra
