// Command line of kinetra-sim.
#pragma once

#include "simulator/DeviceCodec.h"
#include "simulator/SignalModel.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kinetra::sim {

enum class OutputMode { Answer, Auto };

struct SimOptions {
    Protocol protocol = Protocol::Vexa68;
    Model model = Model::A;
    int address = 0; // 0 in the 68 protocol, 1 in Modbus unless given
    OutputMode mode = OutputMode::Answer;
    // Auto mode: the unasked frames begin only once a request has been answered
    // (a sensor that wakes up when it is first asked).
    bool streamAfterRequest = false;
    int rateHz = 100;
    int baud = 9600;
    Parity parity = Parity::None;
    // Answer only a host whose line is at `baud`: requests at another baud rate are
    // dropped and unasked frames reach such a host as garbage. --any-baud turns it off.
    bool matchBaud = true;
    int layout = 0; // frame length (68) or byte count (Modbus TX610C/D); model default unless given
    bool layoutGiven = false;
    std::uint64_t seed = 1;
    std::array<AxisWave, 3> waves = kDefaultWaves;
    double noiseG = 0;
    std::string logPath;
    std::string linkPath;
    // Faults.
    long corruptEvery = 0; // 0 = never
    bool split = false;
    bool junk = false;     // --noise: junk bytes between frames
    long silentAfter = -1; // -1 = never
    bool nak = false;
    long hangupAfter = -1; // -1 = never
    // The line hands every request back to the host before the answer, as a
    // half-duplex adapter without direction control does (--echo).
    bool echo = false;
    // A request that comes less than this many milliseconds after the last byte on
    // the line is taken as the tail of that traffic and ignored (--min-quiet-ms).
    double minQuietMs = 0;
    // Modbus: a read outside the model's registers is answered with this exception
    // code (--exception); 0: every read is answered with the model's data.
    int exceptionCode = 0;
    bool help = false;
    // A bus: several sensors on the one terminal, each answering its own address
    // only (--bus); empty for one sensor with the device options above.
    struct BusMember {
        int address;
        Model model;
        bool silent = false;    // hears, never answers
        int lateMs = 0;         // answers this much later than it could
        double minQuietMs = -1; // its own quiet need (--quiet-address); -1: --min-quiet-ms
    };
    std::vector<BusMember> bus;
};

struct ParsedOptions {
    SimOptions options;
    std::string error; // empty when the command line is good
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string usageText();

} // namespace kinetra::sim
