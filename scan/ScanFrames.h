// Finds the frames a TX610 sends in bytes heard on a line whose settings may be
// wrong: 68 data answers, Modbus read answers and Modbus exception answers, all at
// once, wherever they start. A frame is taken only where its length fits and its sum
// or CRC holds; anything else is passed over one byte at a time, so garbage from a
// sensor at another baud rate, an echo of our own request or a cut frame never
// yields a frame and never hides one that follows.
//
//   68 data answer:      68 L AA CC data.. SS       L = 13, 16, 45 or 48 (Sum8 over L .. data)
//   Modbus read answer:  AA FC N data(N) CL CH      FC = 03 or 04, N >= 1, CRC over all
//   Modbus exception:    AA FC|80 EC CL CH          a device is there but refused the read
//
// Qt-free and pure: the caller passes the time at which bytes were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/ProtocolTypes.h"

namespace kinetra {

struct HeardFrame {
    enum class Kind : std::uint8_t { Data68, ModbusRead, ModbusException };
    Kind kind = Kind::Data68;
    std::uint8_t address = 0;
    std::uint8_t function = 0; // Modbus: 03 or 04 (without the exception bit); 68: the command byte
    std::uint8_t size = 0;     // 68: the length byte; Modbus read: the byte count N
    double time = 0;           // when the read that completed the frame returned

    // The protocol the frame speaks (an exception: the function that was refused).
    DeviceProtocol protocol() const {
        if (kind == Kind::Data68) return DeviceProtocol::Vexa68;
        return function == 0x04 ? DeviceProtocol::Modbus04 : DeviceProtocol::Modbus03;
    }
};

class ScanFrameFinder {
public:
    // Bytes kept while a possible frame is incomplete; the longest TX610 answer is 53.
    static constexpr std::size_t kMaxHeld = 512;

    // Takes bytes read at time t; returns the frames they completed, in line order.
    std::vector<HeardFrame> feed(const std::uint8_t* bytes, std::size_t n, double t);
    // Forgets everything held (the line settings changed).
    void clear() { m_held.clear(); }
    // Bytes held that may still grow into a frame.
    std::size_t held() const { return m_held.size(); }

private:
    std::vector<std::uint8_t> m_held;
};

// The size of the frame that starts at p if one does: 0 when more bytes are needed
// to tell, -1 when no frame starts there. have is the number of bytes from p on.
int FrameSizeAt(const std::uint8_t* p, std::size_t have, HeardFrame& frame);

} // namespace kinetra
