#include "protocol/RxParser.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kinetra {

namespace {

constexpr std::uint8_t k68Header = 0x68;
constexpr std::uint8_t k68ShortLength = 5; // settings answer: 68 05 addr cmd status sum

// Named offsets of the frames in the buffer.
constexpr std::size_t k68Length = 1;
constexpr std::size_t k68Address = 2;
constexpr std::size_t k68Data = 4;
constexpr std::size_t k68Status = 4;
constexpr std::size_t kModbusByteCount = 2;
constexpr std::size_t kModbusData = 3;
constexpr std::size_t kModbusOverhead = 5; // address, function, count, CRC low, CRC high
constexpr std::int32_t kModbusEchoSize = 8;

constexpr std::uint8_t kModbusRead03 = 0x03;
constexpr std::uint8_t kModbusRead04 = 0x04;
constexpr std::uint8_t kModbusWrite = 0x06;

constexpr std::string_view kRxPrefix = "Rx: ";
constexpr std::string_view kLineEnd = "\r\n";

bool hunting(RxState s) {
    return s != RxState::RxHeader && s != RxState::RxData && s != RxState::RxShort;
}

// Whether a frame in progress is one that Parse68 itself can have collected. The
// receive state is shared with ParseModbus; a partial Modbus answer left by a
// protocol change would otherwise be completed with a length this parser never
// accepted (a count past the announced length, a length with no layout).
bool consistent68(const RxContext& rx) {
    const auto& b = rx.buffer;
    if (rx.count < 1 || b[0] != k68Header) return false;
    switch (rx.state) {
    case RxState::RxHeader:
        return rx.count == 1;
    case RxState::RxData:
        return rx.count >= 2 && rx.count <= b[k68Length] && Form68(b[k68Length]).has_value();
    case RxState::RxShort:
        return rx.count >= 2 && rx.count <= k68ShortLength && b[k68Length] == k68ShortLength;
    default:
        return true;
    }
}

// The same for ParseModbus, which collects bytes of an unknown function without
// bound: any count from 1 to one short of the buffer's size can be its own; a full
// buffer is dropped too, as the frame would not fit.
bool consistentModbus(const RxContext& rx) {
    return rx.count >= 1 && static_cast<std::size_t>(rx.count) < kRxBufferSize;
}

} // namespace

void RxCounters::countError() {
    m_errorCount += 1;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, m_errorCount, std::chars_format::fixed, 0);
    m_errorText.assign(buf, r.ptr);
}

void RxCounters::resetErrors() {
    m_errorCount = 0;
    m_errorText.assign(1, '0');
}

// ---------------------------------------------------------------------------------

void RxParser::startFrame(std::uint8_t b) {
    m_trace.append(kRxPrefix);
    m_trace.appendHex(&b, 1);
    m_rx.buffer[0] = b;
    m_rx.count = 1;
    m_rx.state = RxState::RxHeader;
}

// Stores and traces n bytes; the caller has made sure they fit.
void RxParser::store(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t* to = m_rx.buffer.data() + m_rx.count;
    for (std::size_t i = 0; i < n; ++i) // frames are short: a plain loop beats a call
        to[i] = bytes[i];
    m_rx.count += static_cast<std::int32_t>(n);
    m_trace.appendHex(bytes, n);
}

// The collected bytes are dropped and the next byte is examined as a frame start.
void RxParser::abandonFrame() {
    m_trace.append(kLineEnd);
    m_rx.state = RxState::RxIdle;
    m_rx.count = 0;
}

void RxParser::acceptData(const PayloadForm& form, const std::uint8_t* data) {
    DecodePayload(form, data, m_measure.unit, m_measure.record, m_measure.frequencySource);
    m_measure.frameBytes = static_cast<std::size_t>(m_rx.count);
    m_measure.bytesAfterFrame = m_bytesAfter;
    updateMeasurement(m_measure, m_measure.record);
}

// Hunting: bytes before a frame's first byte are dropped untraced. Starts the frame
// and moves p past its first byte; false when the rest of the block holds none.
bool RxParser::huntFrameStart(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t first) {
    const void* start = std::memchr(p, first, static_cast<std::size_t>(end - p));
    if (!start) return false;
    p = static_cast<const std::uint8_t*>(start);
    startFrame(*p++);
    return true;
}

// ---------------------------------------------------------------------------------
// 68 frames: 68 L addr cmd data.. sum, L+1 bytes; the length byte alone tells a
// data answer (13, 16, 45, 48) from a settings answer (5).

int RxParser::Parse68(const std::uint8_t* bytes, std::size_t count) {
    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + count;
    while (p < end) {
        if (!hunting(m_rx.state) && !consistent68(m_rx)) {
            abandonFrame(); // not a frame of ours: drop it, hunt from this byte
            continue;
        }
        switch (m_rx.state) {
        case RxState::RxHeader: {
            const std::uint8_t length = *p++;
            m_trace.appendHex(&length, 1);
            if (length == k68ShortLength || Form68(length)) {
                m_rx.buffer[m_rx.count++] = length;
                m_rx.state = length == k68ShortLength ? RxState::RxShort : RxState::RxData;
            } else {
                // not a frame: close the trace line and hunt again
                m_trace.append(kLineEnd);
                m_rx.state = RxState::RxIdle;
            }
            break;
        }
        case RxState::RxData:
        case RxState::RxShort: {
            // the frame is complete when count = L + 1
            const std::size_t want =
                std::size_t{m_rx.buffer[k68Length]} + 1 - static_cast<std::size_t>(m_rx.count);
            const std::size_t n = std::min(want, static_cast<std::size_t>(end - p));
            store(p, n);
            p += n;
            if (m_rx.count > m_rx.buffer[k68Length]) {
                m_bytesAfter = static_cast<std::size_t>(end - p);
                if (m_rx.state == RxState::RxData)
                    complete68Data();
                else
                    complete68Short();
            }
            break;
        }
        case RxState::RxIdle:
        case RxState::RxAwaiting:
        case RxState::RxTimedOut:
        default:
            if (!huntFrameStart(p, end, k68Header)) return 1;
            break;
        }
    }
    return 1;
}

bool RxParser::foreign68() const {
    return m_ownAddressOnly &&
           m_rx.buffer[k68Address] != m_protocol.deviceAddress.load(std::memory_order_relaxed);
}

void RxParser::complete68Data() {
    m_trace.append(kLineEnd);
    if (foreign68()) {
        m_rx.state = RxState::RxIdle;
        return;
    }
    m_counters.m_frameCount += 1;
    m_owner.stopAnswerTimer();
    m_rx.state = RxState::RxIdle;

    const auto& b = m_rx.buffer;
    const std::size_t n = static_cast<std::size_t>(m_rx.count);
    if (Sum8(b.data() + k68Length, n - 2) != b[n - 1]) {
        m_counters.countError();
        return;
    }
    if (const auto form = Form68(b[k68Length])) acceptData(*form, b.data() + k68Data);
}

void RxParser::complete68Short() {
    if (foreign68()) {
        m_trace.append(kLineEnd);
        m_rx.state = RxState::RxIdle;
        return;
    }
    m_owner.stopAnswerTimer();
    m_rx.state = RxState::RxIdle;
    m_trace.append(kLineEnd);

    // A wrong sum is forgiven when the answer carries the device's own address.
    const auto& b = m_rx.buffer;
    const bool sumOk = Sum8(b.data() + k68Length, 4) == b[5];
    const bool ownAddress = b[k68Address] == m_protocol.deviceAddress.load(std::memory_order_relaxed);
    if ((sumOk || ownAddress) && b[k68Status] == 0) m_owner.postSettingReply();
}

// ---------------------------------------------------------------------------------
// Modbus RTU: a frame starts with the device address; the function byte chooses a
// read answer (03/04: addr fn N data.. CRC, N+5 bytes) or a write echo (06: 8
// bytes). Any other function byte is collected until a 03, 04 or 06 arrives.

int RxParser::ParseModbus(const std::uint8_t* bytes, std::size_t count) {
    const std::uint8_t address = m_protocol.deviceAddress.load(std::memory_order_relaxed);
    const std::uint8_t* p = bytes;
    const std::uint8_t* const end = bytes + count;
    while (p < end) {
        if (!hunting(m_rx.state) && !consistentModbus(m_rx)) {
            abandonFrame(); // full, or not a frame of ours: drop it, hunt from this byte
            continue;
        }
        switch (m_rx.state) {
        case RxState::RxHeader: {
            const std::uint8_t function = *p;
            store(p++, 1);
            if (function == kModbusRead03 || function == kModbusRead04)
                m_rx.state = RxState::RxData;
            else if (function == kModbusWrite)
                m_rx.state = RxState::RxShort;
            break;
        }
        case RxState::RxData: {
            // the byte count N is frame byte 2; the answer is complete at N + 5 bytes
            std::size_t n = 1;
            if (static_cast<std::size_t>(m_rx.count) > kModbusByteCount) {
                const std::size_t total = m_rx.buffer[kModbusByteCount] + kModbusOverhead;
                const auto have = static_cast<std::size_t>(m_rx.count);
                n = std::max<std::size_t>(1, total > have ? total - have : 0);
            }
            n = std::min(
                {n, static_cast<std::size_t>(end - p), kRxBufferSize - static_cast<std::size_t>(m_rx.count)});
            store(p, n);
            p += n;
            if (m_rx.count >= m_rx.buffer[kModbusByteCount] + static_cast<std::int32_t>(kModbusOverhead)) {
                m_bytesAfter = static_cast<std::size_t>(end - p);
                completeModbusRead();
            }
            break;
        }
        case RxState::RxShort: {
            const std::size_t want = static_cast<std::size_t>(std::max(1, kModbusEchoSize - m_rx.count));
            const std::size_t n = std::min({want, static_cast<std::size_t>(end - p),
                                            kRxBufferSize - static_cast<std::size_t>(m_rx.count)});
            store(p, n);
            p += n;
            if (m_rx.count >= kModbusEchoSize) completeModbusEcho();
            break;
        }
        case RxState::RxIdle:
        case RxState::RxAwaiting:
        case RxState::RxTimedOut:
        default:
            if (!huntFrameStart(p, end, address)) return 1;
            break;
        }
    }
    return 1;
}

void RxParser::completeModbusRead() {
    m_trace.append(kLineEnd);
    m_owner.stopAnswerTimer();
    m_counters.m_frameCount += 1;
    m_rx.state = RxState::RxIdle;

    const auto& b = m_rx.buffer;
    if (Crc16(b.data(), static_cast<std::size_t>(m_rx.count)) != 0) {
        m_counters.countError();
        return;
    }
    const std::uint8_t byteCount = b[kModbusByteCount];
    const PayloadForm form = FormModbus(m_protocol.model.load(std::memory_order_relaxed),
                                        m_protocol.protocol.load(std::memory_order_relaxed), byteCount);
    if (byteCount < form.bytesNeeded()) {
        // too short for its layout: not decoded, counted like a failed check
        m_counters.countError();
        return;
    }
    acceptData(form, b.data() + kModbusData);
}

void RxParser::completeModbusEcho() {
    m_trace.append(kLineEnd);
    m_owner.stopAnswerTimer();
    m_rx.state = RxState::RxIdle;
    if (Crc16(m_rx.buffer.data(), kModbusEchoSize) == 0) m_owner.postSettingReply();
}

} // namespace kinetra
