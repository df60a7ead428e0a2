// kinetra-logger against kinetra-sim over pseudo-terminals: a bus of several
// addresses (one silent, one answering late) beside a streaming port, an unplugged
// and returned adapter, SIGHUP and SIGTERM, and --check on good and bad files.
#include "LoggerHarness.h"

#include <regex>

namespace kinetra::test {
namespace {

constexpr char kBusPort[] = R"(
[[port]]
path = "{bus}"
baud = 115200
protocol = "modbus03"
  [[port.sensor]]
  name = "a"
  model = "TX610C"
  address = 1
  mode = "poll"
  period_ms = 50
  [[port.sensor]]
  name = "silent"
  model = "TX610D"
  address = 2
  period_ms = 50
  [[port.sensor]]
  name = "late"
  model = "TX610A"
  address = 7
  period_ms = 50
)";

constexpr char kStreamPort[] = R"(
[[port]]
path = "{stream}"
baud = 230400
protocol = "68"
  [[port.sensor]]
  name = "s"
  model = "TX610D"
  address = 0
  mode = "auto"
)";

TEST_F(LoggerTest, BusOfSeveralAddressesBesideAStreamingPort) {
    startSim("bus", {"--protocol", "modbus", "--baud", "115200", "--bus", "1:C,2:D,7:A", "--silent-address",
                     "2", "--late-address", "7:300"});
    startSim("stream",
             {"--protocol", "68", "--model", "D", "--mode", "auto", "--rate", "200", "--baud", "230400"});
    writeConfig(Fill(kBusPort, "{bus}", portOf("bus")) + Fill(kStreamPort, "{stream}", portOf("stream")));
    startLogger();

    ASSERT_TRUE(waitStatus("<6>a: answering"));
    ASSERT_TRUE(waitStatus("<6>s: streaming"));
    ASSERT_TRUE(waitStatus("<4>silent: not answering (no answer to 3 requests)"));
    // the late one's answers miss their time
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::regex_search(status(),
                                     std::regex("<6>late: [a-z ]+, in the last [0-9]+ s: frames [0-9]+, "
                                                "checksum errors [0-9]+, timeouts [1-9]"));
        },
        10s));
    // the minute's lines (here every second) for each sensor
    ASSERT_TRUE(waitStatus("<6>s: streaming, in the last "));
    ASSERT_TRUE(WaitFor([&] { return Count(status(), "<6>a: answering, in the last ") >= 2; }, 10s));
    ASSERT_TRUE(WaitFor([&] { return rows("a").size() > 20; }, 15s)); // the CSV writer's first rounds

    // SIGTERM: every row held is written and the logger ends with 0 within 2 s
    const auto t0 = std::chrono::steady_clock::now();
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(2s), 0) << status();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_NE(status().find("<6>stopped"), std::string::npos);
    stopSim("bus");
    stopSim("stream");

    // a: its answers are rows; a late answer of another sensor on the line may spoil
    // one of them now and then (as on a real bus), but never becomes a row
    const std::size_t sentA = framesSent("bus", 1);
    const std::size_t rowsA = rows("a").size();
    EXPECT_GT(sentA, 20u);
    EXPECT_LE(rowsA, sentA);
    EXPECT_GE(rowsA + missed("a") + 1, sentA);
    // the late sensor's answers come after its timeout: never a row of another sensor
    EXPECT_GT(framesSent("bus", 7), 0u);
    EXPECT_LE(rows("late").size(), framesSent("bus", 7));
    EXPECT_EQ(framesSent("bus", 2), 0u);
    EXPECT_TRUE(rows("silent").empty());
    // every sensor has its file with the header, silent or not
    ASSERT_EQ(csvFiles("silent").size(), 1u);
    EXPECT_EQ(ReadFile(csvFiles("silent")[0]).rfind("xAcc(g),yAcc(g),zAcc(g),", 0), 0u);
    // the stream: every frame a row, in the window's 14 columns
    const std::size_t sentS = framesSent("stream");
    const auto rowsS = rows("s");
    EXPECT_GT(sentS, 200u);
    EXPECT_LE(rowsS.size(), sentS);
    EXPECT_GE(rowsS.size() + 5, sentS);
    ASSERT_FALSE(rowsS.empty());
    EXPECT_EQ(Count(rowsS.back(), ","), 13u) << rowsS.back();
}

// A sensor that is quiet while the line is listened to and streams only once it has
// been asked: the probe asks it, and it is found streaming (not polled), every frame a row.
TEST_F(LoggerTest, AutoSensorThatStreamsOnlyOnceAskedIsFoundStreaming) {
    startSim("wakes", {"--protocol", "68", "--model", "D", "--mode", "auto", "--rate", "100", "--baud",
                       "230400", "--stream-after-request"});
    writeConfig(Fill(kStreamPort, "{stream}", portOf("wakes")));
    startLogger();

    ASSERT_TRUE(waitStatus("<6>s: streaming")) << status();
    ASSERT_TRUE(WaitFor([&] { return rows("s").size() > 100; }, 15s));
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(2s), 0) << status();
    stopSim("wakes");

    EXPECT_EQ(status().find("<6>s: answering"), std::string::npos) << status();
    // asked once (the probe), never polled after
    EXPECT_EQ(Count(ReadFile(dir() / "wakes.log"), " RX "), 1u);
    const std::size_t sent = framesSent("wakes");
    const std::size_t kept = rows("s").size();
    EXPECT_LE(kept, sent);
    EXPECT_GE(kept + 5, sent);
}

TEST_F(LoggerTest, UnpluggedAdapterComesBackIntoTheSameFile) {
    startSim("usb", {"--protocol", "modbus", "--model", "C", "--baud", "38400"});
    writeConfig(Fill(R"(
[[port]]
path = "{usb}"
baud = 38400
protocol = "modbus04"
  [[port.sensor]]
  name = "p"
  model = "TX610C"
  period_ms = 20
)",
                     "{usb}", portOf("usb")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>p: answering"));
    ASSERT_TRUE(WaitFor([&] { return rows("p").size() > 10; }, 10s));

    stopSim("usb");
    ASSERT_TRUE(waitStatus("<4>p: waiting for device"));
    // the system's reason in plain words, not the window's box texts
    EXPECT_TRUE(std::regex_search(
        status(),
        std::regex("<3>port " + portOf("usb") + ": (reading|waiting for the port) failed: [A-Z][a-z]")))
        << status();
    EXPECT_EQ(status().find("Error Code"), std::string::npos) << status();
    const std::size_t before = rows("p").size();
    std::this_thread::sleep_for(1200ms); // a gap in the time column

    startSim("usb", {"--protocol", "modbus", "--model", "C", "--baud", "38400"});
    ASSERT_TRUE(WaitFor([&] { return Count(status(), "<6>p: answering") >= 2; }, 10s)) << status();
    ASSERT_TRUE(WaitFor([&] { return rows("p").size() > before + 20; }, 15s));
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(2s), 0);

    // one recording, one file, rows on both sides of the gap
    EXPECT_EQ(csvFiles("p").size(), 1u);
    EXPECT_GT(rows("p").size(), before + 20);
}

TEST_F(LoggerTest, HangupReadsTheConfigurationAgainWithoutLosingARow) {
    startSim("bus", {"--protocol", "modbus", "--baud", "115200", "--bus", "1:C,2:D,7:A"});
    const std::string port = R"(
[[port]]
path = "{bus}"
baud = 115200
protocol = "modbus03"
  [[port.sensor]]
  name = "a"
  model = "TX610C"
  address = 1
  period_ms = 40
)";
    writeConfig(Fill(port + R"(
  [[port.sensor]]
  name = "c"
  model = "TX610A"
  address = 7
  period_ms = 40
)",
                     "{bus}", portOf("bus")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>a: answering"));
    ASSERT_TRUE(waitStatus("<6>c: answering"));

    // a bad file is refused and the logger goes on as it was
    { std::ofstream(dir() / "logger.toml") << "[[port]]\npath = 7\n"; }
    logger().signal(SIGHUP);
    ASSERT_TRUE(waitStatus("configuration not taken"));
    EXPECT_NE(status().find("logger.toml:2: port[1].path"), std::string::npos) << status();

    // c goes, d comes, a stays untouched
    writeConfig(Fill(port + R"(
  [[port.sensor]]
  name = "d"
  model = "TX610D"
  address = 2
  period_ms = 40
)",
                     "{bus}", portOf("bus")));
    logger().signal(SIGHUP);
    ASSERT_TRUE(waitStatus("<6>c: removed"));
    ASSERT_TRUE(waitStatus("<6>d: answering"));
    ASSERT_TRUE(WaitFor([&] { return rows("d").size() > 10; }, 10s));
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(2s), 0);
    stopSim("bus");

    EXPECT_EQ(csvFiles("a").size(), 1u);
    const std::size_t sentA = framesSent("bus", 1);
    // every answer is a row, but one that came after its timeout (a slow machine) and
    // the last, which may have been on its way
    EXPECT_LE(rows("a").size(), sentA);
    EXPECT_GE(rows("a").size() + missed("a") + 1, sentA) << "a lost rows across the reload";
    EXPECT_GT(rows("c").size(), 0u);
    EXPECT_LE(rows("c").size(), framesSent("bus", 7));
    EXPECT_EQ(Count(status(), "<6>a: starting"), 1u) << "a was restarted";
}

TEST_F(LoggerTest, CheckPrintsThePlanOrEveryErrorWithItsLine) {
    writeConfig(R"(
[[port]]
path = "/dev/ttyUSB9"
baud = 9600
protocol = "modbus03"
  [[port.sensor]]
  name = "a"
  model = "TX610C"
  address = 1
  period_ms = 10
)");
    {
        Child check(KINETRA_LOGGER_PATH, {"--config", (dir() / "logger.toml").string(), "--check"},
                    dir() / "check.out", dir() / "check.err");
        EXPECT_EQ(check.wait(10s), 0);
    }
    const std::string plan = ReadFile(dir() / "check.out");
    EXPECT_NE(plan.find("port /dev/ttyUSB9: 9600 baud, parity none, protocol modbus03, 1 sensor"),
              std::string::npos)
        << plan;
    // 8 request bytes and the TX610C's 49 answer bytes at 10 bits, then 3.5 characters of quiet
    EXPECT_NE(plan.find("carries at most 15.9 polls/s"), std::string::npos) << plan;
    EXPECT_NE(plan.find("warning: the periods ask more than the line can carry"), std::string::npos) << plan;

    {
        std::ofstream(dir() / "logger.toml") << "[[port]]\npath = \"/dev/ttyUSB0\"\nprotocol = \"modbus03\"\n"
                                                "[[port.sensor]]\nname = \"a b\"\nmodel = \"TX610C\"\n"
                                                "address = 0\n";
    }
    {
        Child check(KINETRA_LOGGER_PATH, {"--config", (dir() / "logger.toml").string(), "--check"},
                    dir() / "check.out", dir() / "check.err");
        EXPECT_EQ(check.wait(10s), 2);
    }
    const std::string errors = ReadFile(dir() / "check.err");
    const std::string file = (dir() / "logger.toml").string();
    EXPECT_NE(errors.find(file + ":5: port[1].sensor[1].name: "), std::string::npos) << errors;
    EXPECT_NE(errors.find(file + ":7: port[1].sensor[1].address: 0 is out of range (1 to 247)"),
              std::string::npos)
        << errors;

    Child version(KINETRA_LOGGER_PATH, {"--version"}, dir() / "v.out", dir() / "v.err");
    EXPECT_EQ(version.wait(10s), 0);
    EXPECT_EQ(ReadFile(dir() / "v.out").rfind("kinetra-logger ", 0), 0u);
}

// What a start refuses, --check refuses too, and both exit 2 (the service's
// RestartPreventExitStatus), the start with the reason in its status lines.
TEST_F(LoggerTest, EveryConfigurationErrorStopsCheckAndStartWithExit2) {
    std::ofstream(dir() / "afile") << "x";
    const std::string sensor =
        "[[port]]\npath = \"/dev/ttyUSB9\"\nprotocol = \"68\"\n[[port.sensor]]\nname = \"{name}\"\n"
        "model = \"TX610D\"\n";
    const std::string mqtt = "[mqtt]\nurl = \"mqtt://127.0.0.1:1\"\nusername = \"u\"\n";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {mqtt + "password_file = \"" + (dir() / "missing.pass").string() + "\"\n" +
             Fill(sensor, "{name}", "a"),
         ":9: mqtt.password_file: " + (dir() / "missing.pass").string() + ": No such file or directory"},
        {mqtt + "spool_dir = \"" + (dir() / "afile").string() + "\"\n" + Fill(sensor, "{name}", "a"),
         ":9: mqtt.spool_dir: " + (dir() / "afile").string() + " is a file, not a folder"},
        {Fill(sensor, "{name}", "spool"),
         ":10: port[1].sensor[1].name: \"spool\" is taken by the logger's spool folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        writeConfig(c.text);
        const std::string file = (dir() / "logger.toml").string();
        Child check(KINETRA_LOGGER_PATH, {"--config", file, "--check"}, dir() / "check.out",
                    dir() / "check.err");
        EXPECT_EQ(check.wait(10s), 2);
        EXPECT_NE(ReadFile(dir() / "check.err").find(file + c.error), std::string::npos)
            << ReadFile(dir() / "check.err");
        startLogger();
        EXPECT_EQ(logger().wait(10s), 2);
        EXPECT_NE(status().find("<3>" + file + c.error), std::string::npos) << status();
    }
}

TEST_F(LoggerTest, ACsvFileThatCannotBeOpenedIsToldWithItsPathAndReason) {
    startSim("s", {"--protocol", "modbus", "--model", "C", "--baud", "38400"});
    fs::create_directories(dir() / "data");
    std::ofstream(dir() / "data" / "p") << "a file where the sensor's folder goes";
    writeConfig(Fill(R"(
[[port]]
path = "{s}"
baud = 38400
protocol = "modbus04"
  [[port.sensor]]
  name = "p"
  model = "TX610C"
  period_ms = 20
)",
                     "{s}", portOf("s")));
    startLogger();
    ASSERT_TRUE(waitStatus("<3>p: rows not written to " + (dir() / "data" / "p").string() + "/TX610C_", 15s))
        << status();
    EXPECT_TRUE(
        std::regex_search(status(), std::regex("<3>p: rows not written to [^\n]*\\.csv: Not a directory\n")))
        << status();
    EXPECT_EQ(status().find("The path is invalid"), std::string::npos) << status();
}

} // namespace
} // namespace kinetra::test
