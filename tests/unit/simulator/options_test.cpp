// Command line and the signal the sensor measures.
#include "simulator/SignalModel.h"
#include "simulator/SimOptions.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kinetra::sim;

namespace {

TEST(SimOptions, DefaultsFollowTheProtocolAndModel) {
    // With no arguments the 68 protocol defaults to address 0, layout 13 and 9600 baud. Modbus
    // with model D defaults to address 1 and layout 44.
    const SimOptions a = parseOptions({}).options;
    EXPECT_EQ(a.address, 0);
    EXPECT_EQ(a.layout, 13);
    EXPECT_EQ(a.baud, 9600);
    const SimOptions m = parseOptions({"--protocol", "modbus", "--model", "D"}).options;
    EXPECT_EQ(m.address, 1);
    EXPECT_EQ(m.layout, 44);
    // The model also parses from its full name in the --name=value form, and model C brings layout
    // 48.
    const SimOptions c = parseOptions({"--model=TX610C"}).options;
    EXPECT_EQ(c.model, Model::C);
    EXPECT_EQ(c.layout, 48);
}

TEST(SimOptions, ReadsEveryOption) {
    const ParsedOptions p = parseOptions({"--protocol",
                                          "modbus",
                                          "--model",
                                          "c",
                                          "--address",
                                          "17",
                                          "--mode",
                                          "auto",
                                          "--rate",
                                          "300",
                                          "--baud",
                                          "230400",
                                          "--parity",
                                          "odd",
                                          "--layout",
                                          "12",
                                          "--seed",
                                          "99",
                                          "--x",
                                          "10,1.5",
                                          "--z",
                                          "40,0.2,1",
                                          "--noise-level",
                                          "0.05",
                                          "--log",
                                          "/tmp/l",
                                          "--link",
                                          "/tmp/k",
                                          "--corrupt-every",
                                          "4",
                                          "--split",
                                          "--noise",
                                          "--silent-after",
                                          "0",
                                          "--nak",
                                          "--hangup-after",
                                          "12"});
    // An empty error string means every option was accepted.
    ASSERT_EQ(p.error, "");
    const SimOptions& o = p.options;
    EXPECT_EQ(o.protocol, Protocol::Modbus);
    EXPECT_EQ(o.model, Model::C);
    EXPECT_EQ(o.address, 17);
    EXPECT_EQ(o.mode, OutputMode::Auto);
    EXPECT_EQ(o.rateHz, 300);
    EXPECT_EQ(o.baud, 230400);
    EXPECT_EQ(o.parity, Parity::Odd);
    EXPECT_EQ(o.layout, 12);
    EXPECT_EQ(o.seed, 99u);
    // --x takes frequency and amplitude and leaves the offset at 0. --z adds a third value for the
    // offset, and the Y wave keeps its default.
    EXPECT_DOUBLE_EQ(o.waves[0].freqHz, 10);
    EXPECT_DOUBLE_EQ(o.waves[0].ampG, 1.5);
    EXPECT_DOUBLE_EQ(o.waves[0].offsetG, 0);
    EXPECT_DOUBLE_EQ(o.waves[1].freqHz, kDefaultWaves[1].freqHz);
    EXPECT_DOUBLE_EQ(o.waves[2].offsetG, 1);
    EXPECT_DOUBLE_EQ(o.noiseG, 0.05);
    EXPECT_EQ(o.logPath, "/tmp/l");
    EXPECT_EQ(o.linkPath, "/tmp/k");
    EXPECT_EQ(o.corruptEvery, 4);
    // --noise sets the junk flag, not noiseG, which comes from --noise-level.
    EXPECT_TRUE(o.split && o.junk && o.nak);
    // Zero is accepted for --silent-after, unlike --corrupt-every below.
    EXPECT_EQ(o.silentAfter, 0);
    EXPECT_EQ(o.hangupAfter, 12);
}

TEST(SimOptions, RejectsBadValues) {
    // Each list breaks one rule: an unknown name, an out-of-range value or trailing characters, a
    // rate or baud outside its set, a layout that does not fit the model, a wave with one value or
    // a negative frequency, a zero count, a negative noise level, an unknown option, or an option
    // with no value.
    const std::vector<std::vector<std::string>> bad = {
        {"--protocol", "rtu"},
        {"--model", "E"},
        {"--address", "256"},
        {"--address", "1x"},
        {"--rate", "60"},
        {"--baud", "57600"},
        {"--parity", "mark"},
        {"--layout", "16", "--model", "C"},
        {"--x", "10"},
        {"--x", "-1,1"},
        {"--corrupt-every", "0"},
        {"--noise-level", "-1"},
        {"--protocol", "modbus", "--model", "D", "--layout", "45"},
        {"--frobnicate"},
        {"--address"},
    };
    // Only a non-empty error is checked; args[0] names the failing case.
    for (const auto& args : bad)
        EXPECT_NE(parseOptions(args).error, "") << args[0];
}

TEST(SimSignal, VelocityAndDisplacementAreTheIntegrals) {
    // Three waves given as frequency, amplitude and offset in g, with no noise and seed 1.
    const SignalModel s({{{12.5, 1.5, 0.3}, {25, 0.8, 0}, {50, 0.6, 1}}}, 0, 1);
    const double h = 1e-6;
    const double offset[] = {0.3, 0, 1};
    for (double t : {0.0, 0.013, 0.5, 7.77}) {
        // A forward difference with h = 1e-6 s approximates the derivatives, hence the loose
        // tolerances below.
        const Sample a = s.at(t, 0), b = s.at(t + h, 0);
        for (std::size_t i = 0; i < 3; ++i) {
            // d(vel)/dt is the acceleration without its offset, in m/s2.
            EXPECT_NEAR((b.vel[i] - a.vel[i]) / h, (a.acc[i] - offset[i]) * kStandardGravity, 1e-2);
            // The derivative of displacement must equal velocity in the same units.
            EXPECT_NEAR((b.disp[i] - a.disp[i]) / h, a.vel[i], 2e-5);
            // fre reports each wave's frequency unchanged.
            EXPECT_DOUBLE_EQ(a.fre[i], (std::array<double, 3>{12.5, 25, 50})[i]);
        }
    }
}

TEST(SimSignal, NoiseRepeatsForASeedAndHasItsLevel) {
    const SignalModel one(kDefaultWaves, 0.1, 7), again(kDefaultWaves, 0.1, 7), other(kDefaultWaves, 0.1, 8);
    double sum = 0, sumSq = 0;
    const int n = 20000;
    for (int k = 0; k < n; ++k) {
        // The same seed and arguments give identical acceleration.
        EXPECT_EQ(one.at(0.25, k).acc, again.at(0.25, k).acc);
        // Cycling the second argument over 0..2 samples the gaussian on all three axes. Its mean
        // must be near 0 and its RMS near 1 over 20000 draws.
        const double g = one.gaussian(k, k % 3);
        sum += g;
        sumSq += g * g;
    }
    // A different seed must change the noise at the same time and index.
    EXPECT_NE(one.at(0.25, 3).acc, other.at(0.25, 3).acc);
    EXPECT_NEAR(sum / n, 0, 0.05);
    EXPECT_NEAR(std::sqrt(sumSq / n), 1, 0.05);
    // Without a noise level the signal is the bare sine.
    const SignalModel clean(kDefaultWaves, 0, 7);
    // The default X wave must be 0.5 g at 12.5 Hz with no offset. At t = 0.01 s the phase is pi/4,
    // giving about 0.354 g.
    EXPECT_DOUBLE_EQ(clean.at(0.01, 5).acc[0], 0.5 * std::sin(2 * M_PI * 12.5 * 0.01));
}

} // namespace

namespace {

TEST(SimOptions, BusOfSeveralAddressesWithFaults) {
    const ParsedOptions p = parseOptions(
        {"--protocol", "modbus", "--bus", "1:C,2:d,7:A", "--silent-address", "2", "--late-address", "7:400"});
    ASSERT_EQ(p.error, "");
    const auto& bus = p.options.bus;
    ASSERT_EQ(bus.size(), 3u);
    EXPECT_EQ(bus[0].address, 1);
    EXPECT_EQ(bus[0].model, Model::C);
    EXPECT_EQ(bus[1].model, Model::D);
    EXPECT_TRUE(bus[1].silent);
    EXPECT_FALSE(bus[0].silent);
    // The 400 after the colon goes to lateMs.
    EXPECT_EQ(bus[2].lateMs, 400);

    // Rejected cases: an unknown model, a repeated address, address 300, a pair without a colon, a
    // fault for an address not on the bus, a late address without a delay, and auto mode together
    // with a bus.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--bus", "1:E"},
             {"--bus", "1:C,1:D"},
             {"--bus", "300:C"},
             {"--bus", "1C"},
             {"--bus", "1:C", "--silent-address", "5"},
             {"--bus", "1:C", "--late-address", "1"},
             {"--bus", "1:C", "--mode", "auto"},
         })
        EXPECT_NE(parseOptions(bad).error, "") << bad[1];
}

} // namespace
