// The logger's configuration: a good file read whole, and every error naming its
// file, line and key.
#include "logger/LoggerConfig.h"
#include "logger/ScanOption.h"

#include <gtest/gtest.h>

namespace kinetra::logger {
namespace {

constexpr char kGood[] = R"(# a press line
[logger]
name = "press-line-3"
data_dir = "/srv/kinetra"

[[port]]
path = "/dev/serial/by-id/usb-FTDI_FT232R_A10K5Q3B-if00-port0"
baud = 115200
parity = "even"
protocol = "modbus03"

  [[port.sensor]]
  name = "pump-1-de"
  model = "TX610C"
  address = 1
  mode = "poll"
  period_ms = 100

  [[port.sensor]]
  name = "pump-1_nde"
  model = "tx610a"
  address = 2

[[port]]
path = "/dev/ttyUSB1"
protocol = 68
  [[port.sensor]]
  name = "fan"
  model = "TX610D"
  mode = "stream"
)";

TEST(LoggerConfig, ReadsAGoodFileWithItsDefaults) {
    const ConfigResult r = ParseConfig(kGood, "logger.toml");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const LoggerConfig& c = r.config;
    EXPECT_EQ(c.name, "press-line-3");
    EXPECT_EQ(c.dataDir, "/srv/kinetra");
    EXPECT_EQ(c.statusInterval, std::chrono::seconds(60));
    ASSERT_EQ(c.ports.size(), 2u);
    const PortConfig& bus = c.ports[0];
    EXPECT_EQ(bus.line.baud, 115200);
    EXPECT_EQ(bus.line.parity, 'E');
    EXPECT_EQ(bus.line.protocol, DeviceProtocol::Modbus03);
    ASSERT_EQ(bus.sensors.size(), 2u);
    EXPECT_EQ(bus.sensors[0], (BusSensorSettings{"pump-1-de", SensorModel::TX610C, 1, SensorMode::Poll,
                                                 std::chrono::milliseconds(100)}));
    EXPECT_EQ(bus.sensors[1],
              (BusSensorSettings{"pump-1_nde", SensorModel::TX610A, 2, SensorMode::Auto, kDefaultPeriod}));
    const PortConfig& fan = c.ports[1];
    EXPECT_EQ(fan.line.baud, 9600);
    EXPECT_EQ(fan.line.protocol, DeviceProtocol::Vexa68);
    EXPECT_EQ(fan.sensors[0].address, 0);
    EXPECT_EQ(fan.sensors[0].mode, SensorMode::Stream);
    EXPECT_EQ(SensorFolder(c, fan.sensors[0]), "/srv/kinetra/fan");

    const std::string text = DescribeConfig(c);
    EXPECT_NE(text.find("pump-1-de: TX610C, address 1, poll, every 100 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

TEST(LoggerConfig, DescribesALineThatCannotCarryThePeriods) {
    const ConfigResult r = ParseConfig(R"([[port]]
path = "/dev/ttyUSB0"
baud = 9600
protocol = "modbus03"
  [[port.sensor]]
  name = "a"
  model = "TX610C"
  address = 1
  period_ms = 10
  [[port.sensor]]
  name = "b"
  model = "TX610C"
  address = 2
  period_ms = 10
)",
                                       "f.toml");
    ASSERT_TRUE(r.errors.empty());
    const LineLoad load = PortLoad(r.config.ports[0]);
    EXPECT_DOUBLE_EQ(load.asked, 200);
    // a TX610C answers a read with 49 bytes (byte count 44)
    EXPECT_NEAR(load.capacity, 1.0 / ((8 + 49 + 3.5) * 10 / 9600.0), 0.1);
    const std::string text = DescribeConfig(r.config);
    EXPECT_NE(text.find("carries at most 15.9 polls/s"), std::string::npos) << text;
    EXPECT_NE(text.find("warning: the periods ask more than the line can carry"), std::string::npos) << text;
}

// Above 19200 baud the line keeps at least 1.75 ms of quiet after each answer, more
// when quiet_ms asks it; the line's capacity counts with that quiet.
TEST(LoggerConfig, QuietTimeAndEchoOfAPort) {
    const std::string head = "[[port]]\npath = \"/dev/ttyUSB0\"\nbaud = 115200\nprotocol = \"modbus03\"\n";
    const std::string sensors =
        "[[port.sensor]]\nname = \"a\"\nmodel = \"TX610C\"\naddress = 1\nperiod_ms = 10\n"
        "[[port.sensor]]\nname = \"b\"\nmodel = \"TX610C\"\naddress = 2\nperiod_ms = 10\n";
    struct Case {
        std::string keys;
        double quietMs;
        bool echo;
        std::string shown;
    };
    const Case cases[] = {
        {"", 1.75, false, "1.75 ms quiet after each answer; "},
        {"quiet_ms = 3\n", 3.0, false, "3.00 ms quiet after each answer; "},
        {"quiet_ms = 0.5\necho = true\n", 1.75, true,
         "1.75 ms quiet after each answer, requests handed back (echo) dropped"},
    };
    for (const Case& c : cases) {
        const ConfigResult r = ParseConfig(head + c.keys + sensors, "f.toml");
        ASSERT_TRUE(r.errors.empty()) << r.errors.front();
        const PortConfig& port = r.config.ports[0];
        EXPECT_EQ(port.line.echo, c.echo) << c.keys;
        // 8 request bytes and 49 answer bytes at 10 bits, then the quiet
        const double poll = (8 + 49) * 10 / 115200.0 + c.quietMs / 1000.0;
        EXPECT_NEAR(PortLoad(port).capacity, 1.0 / poll, 0.5) << c.keys;
        const std::string text = DescribeConfig(r.config);
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
}

// Each bad file has one fault; the error must name the file, its line and its key.
TEST(LoggerConfig, EveryErrorNamesFileLineAndKey) {
    const std::string port = "[[port]]\npath = \"/dev/ttyUSB0\"\nprotocol = \"modbus03\"\n";
    const std::string sensor = "[[port.sensor]]\nname = \"a\"\nmodel = \"TX610C\"\n";
    struct Case {
        std::string text;
        std::string expected; // FILE:LINE: KEY
    };
    const std::vector<Case> cases{
        {"[logger]\nname = \"bad name!\"\n" + port + sensor, "f.toml:2: logger.name"},
        {"[logger]\nfolder = \"/x\"\n" + port + sensor, "f.toml:2: logger.folder"},
        {"[logger]\nname = \"x\"\n", "f.toml:1: port"},
        {"[[port]]\npath = \"/dev/ttyUSB0\"\nbaud = 1200\nprotocol = \"68\"\n" + sensor,
         "f.toml:3: port[1].baud"},
        {"[[port]]\npath = \"/dev/ttyUSB0\"\nparity = \"mark\"\nprotocol = \"68\"\n" + sensor,
         "f.toml:3: port[1].parity"},
        {"[[port]]\npath = \"/dev/ttyUSB0\"\nprotocol = \"modbus05\"\n" + sensor,
         "f.toml:3: port[1].protocol"},
        {"[[port]]\npath = \"/dev/ttyUSB0\"\n" + sensor, "f.toml:1: port[1].protocol"},
        {"[[port]]\npath = \"ttyUSB0\"\nprotocol = \"68\"\n" + sensor, "f.toml:2: port[1].path"},
        {port, "f.toml:1: port[1].sensor"},
        {port + "[[port.sensor]]\nmodel = \"TX610C\"\n", "f.toml:4: port[1].sensor[1].name"},
        {port + "[[port.sensor]]\nname = \"a\"\nmodel = \"TX610E\"\n", "f.toml:6: port[1].sensor[1].model"},
        {port + sensor + "address = 248\n", "f.toml:7: port[1].sensor[1].address"},
        {port + sensor + "address = \"1\"\n", "f.toml:7: port[1].sensor[1].address"},
        {port + sensor + "mode = \"push\"\n", "f.toml:7: port[1].sensor[1].mode"},
        {port + sensor + "period_ms = 0\n", "f.toml:7: port[1].sensor[1].period_ms"},
        {port + sensor + "adress = 3\n", "f.toml:7: port[1].sensor[1].adress"},
        {port + sensor + "[[port.sensor]]\nname = \"a\"\nmodel = \"TX610C\"\naddress = 2\n",
         "f.toml:8: port[1].sensor[2].name"},
        {port + sensor + "address = 3\n[[port.sensor]]\nname = \"b\"\nmodel = \"TX610C\"\naddress = 3\n",
         "f.toml:11: port[1].sensor[2].address"},
        {port + sensor +
             "address = 3\n[[port.sensor]]\nname = \"b\"\nmodel = \"TX610C\"\naddress = 4\nmode = "
             "\"stream\"\n",
         "f.toml:12: port[1].sensor[2].mode"},
        {port + sensor + port + "[[port.sensor]]\nname = \"b\"\nmodel = \"TX610C\"\n",
         "f.toml:8: port[2].path"},
        {port + "quiet_ms = -1\n" + sensor, "f.toml:4: port[1].quiet_ms"},
        {port + "quiet_ms = 2000\n" + sensor, "f.toml:4: port[1].quiet_ms"},
        {port + "quiet_ms = \"2\"\n" + sensor, "f.toml:4: port[1].quiet_ms"},
        {port + "echo = \"yes\"\n" + sensor, "f.toml:4: port[1].echo"},
        {"[[port]\npath = 3\n", "f.toml:1: (syntax)"},
        {"[[port]]\npath = \"/dev/x\"\nprotocol = \"68\"\nbaud = 9600\nbaud = 4800\n" + sensor,
         "f.toml:5: (syntax)"},
    };
    for (const Case& c : cases) {
        const ConfigResult r = ParseConfig(c.text, "f.toml");
        ASSERT_FALSE(r.errors.empty()) << c.text;
        EXPECT_EQ(r.errors.front().rfind(c.expected, 0), 0u) << r.errors.front() << "\n--- for ---\n"
                                                             << c.text;
    }
    // several faults: every one is named
    const ConfigResult r =
        ParseConfig(port + sensor + "address = 300\nmode = \"x\"\nperiod_ms = -1\n", "f.toml");
    EXPECT_EQ(r.errors.size(), 3u);
}

TEST(LoggerConfig, AScanTriesEachPortsLineProtocolAndAddressesFirst) {
    const ConfigResult r = ParseConfig(kGood, "logger.toml");
    ASSERT_TRUE(r.errors.empty());
    const std::vector<StoredLine> stored = StoredLinesOf(r.config);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].port, "/dev/serial/by-id/usb-FTDI_FT232R_A10K5Q3B-if00-port0");
    EXPECT_EQ(stored[0].line, (LineSetting{115200, 'E'}));
    EXPECT_EQ(stored[0].protocol, DeviceProtocol::Modbus03);
    EXPECT_EQ(stored[0].addresses, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(stored[0].model, SensorModel::TX610C);
    EXPECT_EQ(stored[1].line, (LineSetting{9600, 'N'}));
    EXPECT_EQ(stored[1].protocol, DeviceProtocol::Vexa68);
    EXPECT_EQ(stored[1].model, SensorModel::TX610D);
}

TEST(LoggerConfig, MissingFileIsAnError) {
    const ConfigResult r = LoadConfig("/nonexistent/logger.toml");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0], "/nonexistent/logger.toml:0: (file): cannot be read");
}

} // namespace
} // namespace kinetra::logger
