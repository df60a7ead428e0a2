/*
 * Formats events as a time, a tag and upper-case hex bytes, and writes them one line each to the
 * file opened by open. With no file open, write does nothing.
 */
#include "simulator/SimLog.h"

namespace kinetra::sim {

std::string logLine(double seconds, const char* tag, const Bytes& bytes) {
    char head[64];
    std::snprintf(head, sizeof head, "%.6f %s", seconds, tag);
    std::string line = head;
    static const char kHex[] = "0123456789ABCDEF";
    for (std::uint8_t b : bytes) {
        line += ' ';
        line += kHex[b >> 4];
        line += kHex[b & 0x0F];
    }
    return line;
}

SimLog::~SimLog() {
    if (m_file) std::fclose(m_file);
}

bool SimLog::open(const std::string& path) {
    m_file = std::fopen(path.c_str(), "w");
    return m_file != nullptr;
}

void SimLog::write(double seconds, const char* tag, const Bytes& bytes) {
    if (!m_file) return;
    const std::string line = logLine(seconds, tag, bytes);
    std::fprintf(m_file, "%s\n", line.c_str());
    // Flushed per line, so a reader of the file sees each event as soon as it is written.
    std::fflush(m_file);
}

} // namespace kinetra::sim
