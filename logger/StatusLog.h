// The operator's status lines on standard error, each with the systemd priority
// prefix ("<3>" error, "<4>" warning, "<6>" information) so the journal shows them
// with their level. Any thread may write; lines never mix.
#pragma once

#include <cstdio>
#include <mutex>
#include <string_view>

namespace kinetra::logger {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

class StatusLog {
public:
    explicit StatusLog(std::FILE* out = stderr) : m_out(out) {}
    void write(Priority p, std::string_view text);

private:
    std::FILE* m_out;
    std::mutex m_lock;
};

} // namespace kinetra::logger
