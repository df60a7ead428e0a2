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
    int rateHz = 100;
    int baud = 9600;
    Parity parity = Parity::None;
    int layout = 0; // frame length (68) or byte count (Modbus TX610C/D); model default unless given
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
    // --match-baud: hear and reach only a host whose terminal is at `baud`.
    bool matchBaud = false;
    long hangupAfter = -1; // -1 = never
    bool help = false;
};

struct ParsedOptions {
    SimOptions options;
    std::string error; // empty when the command line is good
};

ParsedOptions parseOptions(const std::vector<std::string>& args);
std::string usageText();

} // namespace kinetra::sim
