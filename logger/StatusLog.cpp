#include "logger/StatusLog.h"

#include <string>

namespace kinetra::logger {

void StatusLog::write(Priority p, std::string_view text) {
    std::string line = "<" + std::to_string(static_cast<int>(p)) + ">";
    line.append(text);
    // a line break inside the text would start a line without a level
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    std::lock_guard g(m_lock);
    std::fwrite(line.data(), 1, line.size(), m_out);
    std::fflush(m_out);
}

} // namespace kinetra::logger
