// The events the receive-parser fuzz target plays between blocks, by number: the
// target reads them from its input and the seed writer puts them in its seeds.
#pragma once

#include <cstdint>

namespace kinetra::fuzz {

enum RxEvent : std::uint8_t {
    Block68,
    BlockModbus,
    Block68Long,
    BlockModbusLong,
    AnswerTimerExpired,
    RequestWritten,
    UnitChanged,
    ModelChanged,
    ProtocolChanged,
    AddressChanged,
    RateTick,
    TraceDrained,
    kEvents
};

} // namespace kinetra::fuzz
