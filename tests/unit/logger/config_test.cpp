// The logger's configuration: a good file read whole, and every error naming its
// file, line and key.
#include "logger/LoggerConfig.h"
#include "logger/ScanOption.h"

#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kinetra::logger {
namespace {

// Sample file. The first port sets every line key, and its second sensor leaves out mode and
// period. The second port leaves out baud and gives protocol as the bare number 68, and its sensor
// has no address. Models are matched without case ("tx610a"), and the indentation of
// [[port.sensor]] has no meaning.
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
    // The file name is used only to label errors; ParseConfig reads no disk, as the check at the
    // end of the load test shows.
    const ConfigResult r = ParseConfig(kGood, "logger.toml");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const LoggerConfig& c = r.config;
    EXPECT_EQ(c.name, "press-line-3");
    EXPECT_EQ(c.dataDir, "/srv/kinetra");
    // statusInterval is not in the file, so this is its default of 60 s.
    EXPECT_EQ(c.statusInterval, std::chrono::seconds(60));
    ASSERT_EQ(c.ports.size(), 2u);
    const PortConfig& bus = c.ports[0];
    EXPECT_EQ(bus.line.baud, 115200);
    // parity "even" is stored as the letter 'E'.
    EXPECT_EQ(bus.line.parity, 'E');
    EXPECT_EQ(bus.line.protocol, DeviceProtocol::Modbus03);
    ASSERT_EQ(bus.sensors.size(), 2u);
    EXPECT_EQ(bus.sensors[0], (BusSensorSettings{"pump-1-de", SensorModel::TX610C, 1, SensorMode::Poll,
                                                 std::chrono::milliseconds(100)}));
    EXPECT_EQ(bus.sensors[1],
              (BusSensorSettings{"pump-1_nde", SensorModel::TX610A, 2, SensorMode::Auto, kDefaultPeriod}));
    const PortConfig& fan = c.ports[1];
    // With no baud given, the port runs at 9600.
    EXPECT_EQ(fan.line.baud, 9600);
    // The bare number 68 selects Vexa68, just as the string "68" does in the other tests.
    EXPECT_EQ(fan.line.protocol, DeviceProtocol::Vexa68);
    // A sensor with no address gets address 0.
    EXPECT_EQ(fan.sensors[0].address, 0);
    EXPECT_EQ(fan.sensors[0].mode, SensorMode::Stream);
    // The sensor's folder is data_dir joined with the sensor's name, with no port in it; that is
    // why names must differ across ports.
    EXPECT_EQ(SensorFolder(c, fan.sensors[0]), "/srv/kinetra/fan");

    const std::string text = DescribeConfig(c);
    EXPECT_NE(text.find("pump-1-de: TX610C, address 1, poll, every 100 ms"), std::string::npos) << text;
    EXPECT_EQ(text.find("warning"), std::string::npos) << text;
}

TEST(LoggerConfig, DescribesALineThatCannotCarryThePeriods) {
    // Two TX610C sensors polled every 10 ms each on one 9600-baud modbus03 line.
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
    // Two sensors at 100 polls/s each ask for 200 polls/s.
    EXPECT_DOUBLE_EQ(load.asked, 200);
    // a TX610C answers a read with 49 bytes (byte count 44)
    EXPECT_NEAR(load.capacity, 1.0 / ((8 + 49 + 3.5) * 10 / 9600.0), 0.1);
    const std::string text = DescribeConfig(r.config);
    EXPECT_NE(text.find("carries at most 15.9 polls/s"), std::string::npos) << text;
    // 200 asked is more than the 15.9 carried, so the description adds the warning.
    EXPECT_NE(text.find("warning: the periods ask more than the line can carry"), std::string::npos) << text;
}

// Above 19200 baud the line keeps at least 1.75 ms of quiet after each answer, more
// when quiet_ms asks it; the line's capacity counts with that quiet.
TEST(LoggerConfig, QuietTimeAndEchoOfAPort) {
    // At 115200 baud, 3.5 characters last only 35/115200 s, about 0.30 ms, so the 1.75 ms floor is
    // what applies.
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
    // Without quiet_ms the floor is 1.75 ms. quiet_ms = 3 raises the quiet to 3 ms, and 0.5 is
    // below the floor, so 1.75 ms stays; echo = true adds the echo text to the description.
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
        // rfind(..., 0) == 0 checks that the first error starts with "FILE:LINE: KEY".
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
    // There is one stored line per port, with the line's settings, its protocol and its sensors'
    // addresses in file order.
    const std::vector<StoredLine> stored = StoredLinesOf(r.config);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].port, "/dev/serial/by-id/usb-FTDI_FT232R_A10K5Q3B-if00-port0");
    EXPECT_EQ(stored[0].line, (LineSetting{115200, 'E'}));
    EXPECT_EQ(stored[0].protocol, DeviceProtocol::Modbus03);
    EXPECT_EQ(stored[0].addresses, (std::vector<std::uint8_t>{1, 2}));
    // The first port's sensors are TX610C and then TX610A; the model stored is TX610C, the first
    // sensor's.
    EXPECT_EQ(stored[0].model, SensorModel::TX610C);
    // The second port's parity was not given, so it stays 'N'.
    EXPECT_EQ(stored[1].line, (LineSetting{9600, 'N'}));
    EXPECT_EQ(stored[1].protocol, DeviceProtocol::Vexa68);
    EXPECT_EQ(stored[1].model, SensorModel::TX610D);
}

TEST(LoggerConfig, NamesAreLettersAndDigitsOfAnyScriptWithTheirOwnReasons) {
    struct Case {
        std::string name;
        std::string problem; // "" when good
    };
    // Letters and digits of any script pass, along with - and _. Each refusal is checked by the
    // start of its reason. The limit is 64 characters, so 65 fails.
    const std::vector<Case> cases{
        {"press-line_3", ""},
        {"泵站-1", ""},
        {"Δρ_ünter", ""},
        {"пресс٣", ""},
        {std::string(64, 'a'), ""},
        {std::string(65, 'a'), "is 65 characters long; a name has at most 64"},
        {"", "must not be empty"},
        {"a b", "has \" \": use letters, digits, - and _ only"},
        {"a/b", "has \"/\""},
        {"..", "has \".\""},
        {"pump+1", "has \"+\""},
        {"fan#", "has \"#\""},
        {"a\tb", "has a control character"},
        {"温度😀", "has \"😀\""},
        {"a\xff", "is not valid UTF-8 text"},
        {"\xC0\xAF", "is not valid UTF-8 text"},      // an overlong "/"
        {"a\xED\xA0\x80", "is not valid UTF-8 text"}, // a surrogate
        {"\xE6\xB3", "is not valid UTF-8 text"},      // cut short
    };
    for (const Case& c : cases) {
        // NameProblem gives "" for a good name and otherwise the reason text.
        const std::string got = NameProblem(c.name);
        if (c.problem.empty())
            EXPECT_EQ(got, "") << c.name;
        else
            EXPECT_EQ(got.rfind(c.problem, 0), 0u) << c.name << " -> " << got;
    }
    // 64 characters, but more bytes than a folder name holds
    std::string wide;
    // 64 characters of four bytes each are 256 bytes, one more than a folder name can hold.
    for (int i = 0; i < 64; ++i)
        wide += "\xF0\xA0\x80\x80"; // U+20000, a CJK letter
    EXPECT_EQ(NameProblem(wide).rfind("takes 256 bytes; a folder name holds at most 255", 0), 0u)
        << NameProblem(wide);
}

TEST(LoggerConfig, NamesOfTheLoggersOwnFoldersAndNamesEqualButForCaseAreRefused) {
    // data_dir is /srv/k and spool_dir is /srv/k/queue. The first port's names collide with the
    // logger's own spool folder, with the last part of spool_dir, and with its status topic;
    // "Spool" is refused, so that check ignores case. Later ports repeat "Pump" and "Ärger" in
    // other cases and exactly.
    const std::string text = R"([logger]
data_dir = "/srv/k"
[mqtt]
url = "mqtt://broker"
spool_dir = "/srv/k/queue"
[[port]]
path = "/dev/ttyUSB0"
protocol = "68"
  [[port.sensor]]
  name = "Spool"
  model = "TX610D"
  address = 1
  [[port.sensor]]
  name = "queue"
  model = "TX610D"
  address = 2
  [[port.sensor]]
  name = "status"
  model = "TX610D"
  address = 3
[[port]]
path = "/dev/ttyUSB1"
protocol = "68"
  [[port.sensor]]
  name = "Pump"
  model = "TX610D"
  [[port.sensor]]
  name = "Ärger"
  model = "TX610D"
  address = 1
[[port]]
path = "/dev/ttyUSB2"
protocol = "68"
  [[port.sensor]]
  name = "pump"
  model = "TX610D"
  [[port.sensor]]
  name = "äRGER"
  model = "TX610D"
  address = 1
  [[port.sensor]]
  name = "Pump"
  model = "TX610D"
  address = 2
)";
    const ConfigResult r = ParseConfig(text, "f.toml");
    const std::vector<std::string> expected{
        "f.toml:10: port[1].sensor[1].name: \"Spool\" is taken by the logger's spool folder",
        "f.toml:14: port[1].sensor[2].name: \"queue\" is taken by the logger's spool folder (/srv/k/queue)",
        "f.toml:18: port[1].sensor[3].name: \"status\" is taken by the logger's own status topic",
        "f.toml:35: port[3].sensor[1].name: \"pump\" differs only in case from \"Pump\" on line 25",
        "f.toml:38: port[3].sensor[2].name: \"äRGER\" differs only in case from \"Ärger\" on line 28",
        "f.toml:42: port[3].sensor[3].name: \"Pump\" is also the name on line 25",
    };
    // There are exactly six errors, in file order. "Pump" and "Ärger" on the second port are not
    // errors themselves: each later clash names the line it clashes with.
    ASSERT_EQ(r.errors.size(), expected.size()) << ::testing::PrintToString(r.errors);
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(r.errors[i].rfind(expected[i], 0), 0u) << r.errors[i] << "\nexpected " << expected[i];
}

TEST(LoggerConfig, PortsAndSensorsAreBounded) {
    // Builds n ports, each with sensorsEach sensors at addresses 0 upward. Each port takes 3 lines
    // and each sensor 4.
    auto ports = [](int n, int sensorsEach) {
        std::string text;
        for (int p = 0; p < n; ++p) {
            text += "[[port]]\npath = \"/dev/ttyS" + std::to_string(p) + "\"\nprotocol = \"68\"\n";
            for (int s = 0; s < sensorsEach; ++s)
                text += "[[port.sensor]]\nname = \"s" + std::to_string(p) + "_" + std::to_string(s) +
                        "\"\nmodel = \"TX610D\"\naddress = " + std::to_string(s) + "\n";
        }
        return text;
    };
    // 64 ports with 16 sensors each is 1024 sensors, exactly the limit.
    EXPECT_TRUE(ParseConfig(ports(64, 16), "f.toml").errors.empty()); // 64 ports, 1024 sensors
    const ConfigResult many = ParseConfig(ports(65, 1), "f.toml");
    ASSERT_EQ(many.errors.size(), 1u);
    EXPECT_EQ(many.errors[0], "f.toml:449: port: 65 ports; one logger runs at most 64 (a thread each)");
    // 5 × 250 is 1250 sensors; the first four ports hold 1000, so the limit of 1024 is passed in
    // port[5].
    const ConfigResult crowded = ParseConfig(ports(5, 250), "f.toml");
    ASSERT_EQ(crowded.errors.size(), 1u) << crowded.errors[0];
    EXPECT_NE(crowded.errors[0].find("port[5].sensor: more than 1024 sensors in all"), std::string::npos)
        << crowded.errors[0];
}

// What a start needs of the disk, found by --check too.
class LoadConfigTest : public ::testing::Test {
protected:
    std::string write(const std::string& mqtt, const std::string& dataDir) {
        const std::string file = dir / "logger.toml";
        std::ofstream(file) << "[logger]\ndata_dir = \"" << dataDir << "\"\n"
                            << mqtt << "\n[[port]]\npath = \"/dev/ttyUSB0\"\nprotocol = \"68\"\n"
                            << "[[port.sensor]]\nname = \"a\"\nmodel = \"TX610D\"\n";
        return file;
    }
    std::string mqtt(const std::string& extra) const {
        return "[mqtt]\nurl = \"mqtt://broker\"\nusername = \"u\"\n" + extra;
    }
    kinetra::test::TempDir dir;
};

TEST_F(LoadConfigTest, FoldersThatCannotBeMadeAndAPasswordFileThatCannotBeReadAreErrors) {
    // A regular file to stand where a folder is wanted, a readable password file, and a FIFO to
    // stand where a file is wanted.
    std::ofstream(dir / "afile") << "x";
    std::ofstream(dir / "pass") << "secret\n";
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // "data" and "new/spool" do not exist yet; the first case shows that a folder that can still
    // be made is not an error.
    const std::string data = dir / "data";
    struct Case {
        std::string mqtt, dataDir;
        std::string error; // after "FILE:"; "" for none
    };
    const std::vector<Case> cases{
        {mqtt("password_file = \"" + (dir / "pass") + "\"\nspool_dir = \"" + (dir / "new/spool") + "\""),
         data, ""},
        {"", dir / "afile", "2: logger.data_dir: " + (dir / "afile") + " is a file, not a folder"},
        {"", dir / "afile/deeper/data",
         "2: logger.data_dir: " + (dir / "afile/deeper/data") + ": a part of the path is a file"},
        {mqtt("spool_dir = \"" + (dir / "afile") + "\""), data,
         "6: mqtt.spool_dir: " + (dir / "afile") + " is a file, not a folder"},
        {mqtt("password_file = \"" + (dir / "missing") + "\""), data,
         "6: mqtt.password_file: " + (dir / "missing") + ": No such file or directory"},
        {mqtt("password_file = \"" + (dir / "fifo") + "\""), data,
         "6: mqtt.password_file: " + (dir / "fifo") + " is not a regular file"},
        {mqtt("password_file = \"" + dir.path() + "\""), data,
         "6: mqtt.password_file: " + dir.path() + " is not a regular file"},
    };
    for (const Case& c : cases) {
        const std::string file = write(c.mqtt, c.dataDir);
        const ConfigResult r = LoadConfig(file);
        if (c.error.empty()) {
            EXPECT_TRUE(r.errors.empty()) << r.errors.front();
            continue;
        }
        ASSERT_EQ(r.errors.size(), 1u) << c.error << "\n" << ::testing::PrintToString(r.errors);
        // Each error starts with the configuration file's own path, then ':', the line and the
        // key.
        EXPECT_EQ(r.errors[0].rfind(file + ":" + c.error, 0), 0u) << r.errors[0];
    }
    // the text alone is not checked against the disk
    EXPECT_TRUE(ParseConfig("[logger]\ndata_dir = \"" + (dir / "afile") +
                                "\"\n[[port]]\npath = \"/dev/x\"\n"
                                "protocol = \"68\"\n[[port.sensor]]\nname = \"a\"\nmodel = \"TX610D\"\n",
                            "f.toml")
                    .errors.empty());
}

TEST_F(LoadConfigTest, FoldersOutsideTheServicesOwnAreWarnedOf) {
    // Both the data folder and the spool folder lie outside /var/lib/kinetra-logger, so there are
    // two warnings and no errors.
    const ConfigResult outside = LoadConfig(write(mqtt(""), dir / "data"));
    ASSERT_TRUE(outside.errors.empty()) << outside.errors.front();
    ASSERT_EQ(outside.warnings.size(), 2u);
    EXPECT_NE(outside.warnings[0].find(
                  ":2: logger.data_dir: " + (dir / "data") +
                  " is outside /var/lib/kinetra-logger: the packaged service may write there only "
                  "when its unit names it in ReadWritePaths="),
              std::string::npos)
        << outside.warnings[0];
    // No spool_dir was given, so the spool folder defaults to data_dir + "/spool".
    EXPECT_NE(outside.warnings[1].find("mqtt.spool_dir: " + (dir / "data") + "/spool is outside"),
              std::string::npos)
        << outside.warnings[1];
    const ConfigResult inside = LoadConfig(write("", "/var/lib/kinetra-logger/press"));
    for (const std::string& w : inside.warnings)
        EXPECT_EQ(w.find("is outside"), std::string::npos) << w;
    // a credential the service manager hands the service is not there for --check
    ::unsetenv("CREDENTIALS_DIRECTORY");
    // With CREDENTIALS_DIRECTORY unset, a password_file under the service's credential path is not
    // an error even though it does not exist; it gets a warning instead.
    const ConfigResult credential =
        LoadConfig(write(mqtt("password_file = \"/run/credentials/kinetra-logger.service/mqtt.pass\""),
                         "/var/lib/kinetra-logger"));
    EXPECT_TRUE(credential.errors.empty()) << credential.errors.front();
    ASSERT_FALSE(credential.warnings.empty());
    EXPECT_NE(credential.warnings.back().find(
                  ":6: mqtt.password_file: /run/credentials/kinetra-logger.service/mqtt.pass "
                  "is a credential of the service, read at its start"),
              std::string::npos)
        << credential.warnings.back();
}

TEST_F(LoadConfigTest, TheFileItselfMustBeAReadableRegularFileOfAFewMegabytesAtMost) {
    EXPECT_EQ(LoadConfig(dir / "missing.toml").errors,
              std::vector<std::string>{(dir / "missing.toml") +
                                       ":0: (file): cannot be read: No such file or directory"});
    ::mkfifo((dir / "fifo.toml").c_str(), 0600); // read without a writer: must not hang
    EXPECT_EQ(LoadConfig(dir / "fifo.toml").errors,
              std::vector<std::string>{(dir / "fifo.toml") + ":0: (file): is not a regular file"});
    // A folder given as the configuration file is refused the same way as the FIFO.
    EXPECT_EQ(LoadConfig(dir.path()).errors,
              std::vector<std::string>{dir.path() + ":0: (file): is not a regular file"});
    const std::string big = write("", dir / "data");
    {
        std::ofstream out(big, std::ios::app);
        // A valid file with a comment of kMaxConfigBytes added is over the bound, so the size
        // alone is the error.
        out << "# " << std::string(kMaxConfigBytes, 'x') << "\n";
    }
    EXPECT_EQ(
        LoadConfig(big).errors,
        std::vector<std::string>{big + ":0: (file): is larger than 4 MiB; a configuration is a few kB"});
}

} // namespace
} // namespace kinetra::logger
