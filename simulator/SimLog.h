// The --log file: one line per event, "<seconds> <TAG> <hex bytes>", where seconds
// are CLOCK_MONOTONIC with six decimals, so a test can compare them with its own clock.
// Tags: RX request frame received, TX frame sent, DROP received bytes that are no
// request (or came at another baud rate), JUNK noise bytes sent, GARBLE what an
// unasked frame became on a host's line at another baud rate. Every line is flushed as it is written.
#pragma once

#include "simulator/DeviceCodec.h"

#include <cstdio>
#include <string>

namespace kinetra::sim {

// "12.345678 RX 68 04 01 04 09"
std::string logLine(double seconds, const char* tag, const Bytes& bytes);

class SimLog {
public:
    SimLog() = default;
    ~SimLog();
    SimLog(const SimLog&) = delete;
    SimLog& operator=(const SimLog&) = delete;

    bool open(const std::string& path); // truncates
    void write(double seconds, const char* tag, const Bytes& bytes);

private:
    std::FILE* m_file = nullptr;
};

} // namespace kinetra::sim
