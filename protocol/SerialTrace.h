// The serial trace waiting to be shown: "Tx: " lines from the transmit path and
// "Rx: " lines from the receive parsers, each byte as two lower-case hex digits and
// a blank. Only the window's thread touches it. It is drained twice a second while
// acquisition runs; when nobody drains it (acquisition stopped, window busy) it keeps
// only the most recent kKeep bytes or so, dropping the oldest whole lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kinetra {

class SerialTrace {
public:
    static constexpr std::size_t kKeep = std::size_t{1} << 20; // 1 MiB

    void append(std::string_view text);
    // Each byte as "%02x ".
    void appendHex(const std::uint8_t* bytes, std::size_t count);
    // One whole line: prefix, the bytes in hex, "\r\n" (the transmit path's form).
    void appendLine(std::string_view prefix, const std::uint8_t* bytes, std::size_t count);

    bool empty() const { return m_text.empty(); }
    std::size_t size() const { return m_text.size(); }
    const std::string& text() const { return m_text; }

    // Hands over the waiting text (at most about kKeep bytes, starting at a line
    // start unless one line alone is longer) and empties the trace.
    std::string take();

private:
    // Cuts the oldest text so that at most kKeep bytes remain, at a line start.
    void trimTo(std::size_t keep);
    void bound() {
        // trimming only when twice the bound is reached keeps the cost per byte constant
        if (m_text.size() > 2 * kKeep) trimTo(kKeep);
    }

    std::string m_text;
};

} // namespace kinetra
