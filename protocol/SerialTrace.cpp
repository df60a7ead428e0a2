/*
 * Turns bytes into trace text by looking up each byte's three characters in a table built at
 * compile time. Every append ends with bound, so the text stays below about twice kKeep, and take
 * trims it to kKeep before handing it over.
 */
#include "protocol/SerialTrace.h"

#include <array>

namespace kinetra {

namespace {
constexpr std::array<char, 256 * 3> makeHexTable() {
    constexpr char digits[] = "0123456789abcdef";
    std::array<char, 256 * 3> t{};
    for (int i = 0; i < 256; ++i) {
        t[static_cast<std::size_t>(i) * 3] = digits[i >> 4];
        t[static_cast<std::size_t>(i) * 3 + 1] = digits[i & 15];
        t[static_cast<std::size_t>(i) * 3 + 2] = ' ';
    }
    return t;
}
constexpr auto kHex = makeHexTable();
} // namespace

void SerialTrace::append(std::string_view text) {
    m_text.append(text);
    bound();
}

void SerialTrace::appendHex(const std::uint8_t* bytes, std::size_t count) {
    const std::size_t at = m_text.size();
    // Grows the string once, then writes three characters per byte in place.
    m_text.resize(at + 3 * count);
    char* out = m_text.data() + at;
    for (std::size_t i = 0; i < count; ++i, out += 3) {
        const char* h = &kHex[std::size_t{bytes[i]} * 3];
        out[0] = h[0];
        out[1] = h[1];
        out[2] = h[2];
    }
    bound();
}

void SerialTrace::appendLine(std::string_view prefix, const std::uint8_t* bytes, std::size_t count) {
    m_text.append(prefix);
    appendHex(bytes, count);
    append("\r\n");
}

std::string SerialTrace::take() {
    trimTo(kKeep);
    std::string out;
    out.swap(m_text);
    return out;
}

void SerialTrace::trimTo(std::size_t keep) {
    if (m_text.size() <= keep) return;
    std::size_t cut = m_text.size() - keep;
    // Searching from cut - 1 keeps cut unchanged when the byte just before it is a newline. With
    // no newline after it, the cut falls mid-line.
    const std::size_t lineEnd = m_text.find('\n', cut - 1);
    if (lineEnd != std::string::npos) cut = lineEnd + 1; // the first whole line at or after the cut
    m_text.erase(0, cut);
}

} // namespace kinetra
