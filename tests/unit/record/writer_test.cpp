/*
 * Drives DataLog, which collects header and data rows in memory while a background writer appends
 * them to a CSV file. The log runs on a StepClock whose sleeps last until the test advances it, so
 * each writer wake-up happens only when the test allows it. The writer waits 3000 ms and, when it
 * retires a buffer, waits another 1200 ms for the hand-over before writing; cycle and
 * toHandOverWait step it through those waits. The tests cover file naming on start, unit headers
 * between rows, rollover above kDataFileLimit, and stop and restart during a hand-over. They also
 * cover failing folders and writes, a bounded backlog, shutdown, browsing to another folder, and a
 * concurrency run on a clock that barely waits.
 */
#include "common/StepClock.h"
#include "common/TempDir.h"
#include "record/DataLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/resource.h>

namespace kinetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StepClock;
using test::waitUntil;

// The local time the StepClock starts at; every expected file name and row time below derives from
// it.
constexpr LocalTime kStart{2022, 5, 23, 7, 5, 3, 45};

// Collects the texts the log shows, under a mutex, because messages can arrive while the test
// thread reads them.
class Messages final : public DataLogNotifier {
public:
    void showMessage(const std::string& text) override {
        std::lock_guard g(m_mutex);
        m_texts.push_back(text);
    }
    // Returns a copy taken under the lock.
    std::vector<std::string> texts() {
        std::lock_guard g(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

// Value texts whose first column carries a number, so rows can be told apart.
ValueText numbered(int n) {
    // Every column starts as 0.000000, then the first becomes n.000000, so lines() reads n back
    // from the text before the first dot.
    ValueText t;
    for (auto* group : {&t.acc, &t.fre, &t.vel, &t.disp})
        for (ValueString& s : *group)
            std::snprintf(s.data(), s.size(), "%s", "0.000000");
    std::snprintf(t.acc[0].data(), t.acc[0].size(), "%d.000000", n);
    return t;
}

// The twelve value texts in column order.
ValueText texts(const std::array<const char*, 12>& columns) {
    // Fills acc, fre, vel and disp in that order, three each, from columns[0] to columns[11].
    ValueText t;
    std::size_t i = 0;
    for (auto* group : {&t.acc, &t.fre, &t.vel, &t.disp})
        for (ValueString& s : *group)
            std::snprintf(s.data(), s.size(), "%s", columns[i++]);
    return t;
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads from byte offset from to the end, so after resize_file only what was appended past the
// sparse part is seen.
std::string readTail(const fs::path& p, std::uintmax_t from) {
    std::ifstream in(p, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first column of every data line, and every header line as "G" or "M".
std::vector<std::string> lines(const std::string& content) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find("\r\n", pos);
        // Text after the last CR LF is kept as unterminated:..., so a row cut short shows up in a
        // comparison instead of vanishing.
        if (end == std::string::npos) {
            out.push_back("unterminated:" + content.substr(pos));
            break;
        }
        // A data line is reduced to its text before the first dot, the integer part of its first
        // column.
        const std::string line = content.substr(pos, end - pos);
        if (line.starts_with("xAcc(g)"))
            out.push_back("G");
        else if (line.starts_with("xAcc(m/s2)"))
            out.push_back("M");
        else
            out.push_back(line.substr(0, line.find('.')));
        pos = end + 2;
    }
    return out;
}

// Lets an initializer list stand in the comparison against lines().
std::vector<std::string> expectRows(std::initializer_list<std::string> headerThenRows) {
    return headerThenRows;
}

// The header marker comes first, then from to to - 1 as text: range("G", 0, 3) is G, 0, 1, 2.
std::vector<std::string> range(const char* header, int from, int to) {
    std::vector<std::string> v{header};
    for (int i = from; i < to; ++i)
        v.push_back(std::to_string(i));
    return v;
}

// Sorted, so a base name comes before its _2 and _3 followers and before names from later seconds,
// and tests can index the files.
std::vector<fs::path> filesIn(const fs::path& dir) {
    std::vector<fs::path> v;
    for (const auto& e : fs::directory_iterator(dir))
        v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

class DataLogWriter : public ::testing::Test {
protected:
    // Each test writes into data under its own scratch directory.
    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        root = scratch.path();
        folder = root / "data";
        fs::create_directory(folder);
        log.setFolder(folder.string());
    }
    void TearDown() override {
        log.shutdown();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        fs::remove_all(root, ec);
    }

    void rows(int from, int to) {
        for (int i = from; i < to; ++i)
            log.appendRow(numbered(i));
    }

    // Lets the writer run one wake-up: its 3 s wait, the hand-over wait if it
    // retires a buffer, and its write; returns once it waits again or has ended.
    void cycle() {
        ASSERT_TRUE(waitUntil([&] { return clock.sleepingFor() == 3000 || !log.writerRunning(); }));
        if (!log.writerRunning()) return;
        // A wait is advanced only if the writer is in it. The loop then waits until the clock has
        // seen a new sleep that has started, meaning the writer has done its work and waits again,
        // or until the writer has ended.
        for (std::int64_t wait : {3000, 1200}) {
            if (clock.sleepingFor() != wait) return;
            const auto before = clock.sleeps();
            clock.advance(std::chrono::milliseconds(wait));
            ASSERT_TRUE(waitUntil([&] {
                return (clock.sleeps() > before && clock.sleepingFor() != 0) || !log.writerRunning();
            }));
        }
    }

    // Advances the writer to the middle of its hand-over: the active buffer retired,
    // the 1200 ms wait running.
    void toHandOverWait() {
        ASSERT_TRUE(waitUntil([&] { return clock.sleepingFor() == 3000; }));
        clock.advance(3000ms);
        ASSERT_TRUE(waitUntil([&] { return clock.sleepingFor() == 1200; }));
    }

    kinetra::test::TempDir scratch;
    fs::path root, folder;
    // Declared before log, so it is built first and destroyed after log, which uses it; the same
    // holds for messages.
    StepClock clock{kStart};
    Messages messages;
    DataLog log{clock, &messages};
};

TEST_F(DataLogWriter, FirstWriteHoldsHeaderAndRowsAndUnitSwitchesPutHeadersBetweenRows) {
    const ValueText vel = texts({"0.012345", "-0.500000", "1.000000", "50.000", "49.875", "0.000", "0.001234",
                                 "0.000010", "-0.002000", "0.000001", "0.000020", "0.000300"});
    const ValueText acc = texts({"9.806650", "-19.613300", "0.000000", "12.500", "0.000", "1000.000",
                                 "0.001234", "0.000010", "-0.002000", "0.000001", "0.000020", "0.000300"});
    log.setModel("TX610C");
    log.setRateText("200");
    // The file name is made from the model and kStart to the second, and start returns it.
    const std::string shown = log.start(AccelUnit::G);
    EXPECT_EQ(shown, (folder / "TX610C_20220523070503.csv").string());
    EXPECT_TRUE(log.recording());

    log.appendRow(vel);
    // 12 ms later, so the second row's time ends in '57 instead of '45.
    clock.advance(12ms);
    // Headers go into the same stream as rows, in call order, so a unit switch puts a header
    // between rows and a trailing header ends the file.
    log.appendHeader(AccelUnit::Mps2);
    log.appendRow(acc);
    log.appendHeader(AccelUnit::G);
    // A single wake-up writes the header, both rows and both unit headers.
    cycle();

    EXPECT_EQ(readFile(shown),
              std::string(dataHeaderLine(AccelUnit::G)) +
                  "0.012345,-0.500000,1.000000,50.000,49.875,0.000,0.001234,0.000010,-0.002000,"
                  "0.000001,0.000020,0.000300,200,2022-5-23 7:5:3'45 \r\n" +
                  std::string(dataHeaderLine(AccelUnit::Mps2)) +
                  "9.806650,-19.613300,0.000000,12.500,0.000,1000.000,0.001234,0.000010,-0.002000,"
                  "0.000001,0.000020,0.000300,200,2022-5-23 7:5:3'57 \r\n" +
                  std::string(dataHeaderLine(AccelUnit::G)));
    EXPECT_EQ(filesIn(folder).size(), 1u);
    EXPECT_TRUE(messages.texts().empty());
}

// Stop and Start within one second: each recording gets a file of its own, even
// while the one before is not yet on disk.
TEST_F(DataLogWriter, StartInTheSecondOfTheLastStartGetsAFileOfItsOwn) {
    const fs::path first = folder / "TX610A_20220523070503.csv";
    const std::vector<fs::path> expected{first, folder / "TX610A_20220523070503_2.csv",
                                         folder / "TX610A_20220523070503_3.csv"};
    // Three starts in the same clock second get _2 and _3 names, although none of the files has
    // been written yet.
    for (const fs::path& file : expected) {
        EXPECT_EQ(log.start(AccelUnit::G), file.string());
        EXPECT_EQ(log.dataFile(), file.string());
        log.stop();
    }
    // One cycle writes all three files, each holding only its header.
    cycle();
    for (const fs::path& file : expected)
        EXPECT_EQ(readFile(file), std::string(dataHeaderLine(AccelUnit::G))) << file;
    EXPECT_EQ(filesIn(folder).size(), 3u);

    EXPECT_TRUE(messages.texts().empty());
}

TEST_F(DataLogWriter, RowsFromTheMeasurementRecordWhileRecording) {
    MeasurementState m;
    m.sink = &log;
    MeasurementRecord r;
    r.xAcc = 1.5;
    // updateMeasurement appends a row only while recording.
    updateMeasurement(m, r); // not recording: no row
    log.start(m.unit);
    r.xAcc = 2.25;
    r.xFre = 10;
    updateMeasurement(m, r);
    // Switching the unit puts an M header before the next row.
    setAccelUnit(m, 1);
    r.xAcc = 3.5;
    updateMeasurement(m, r);
    cycle();
    const auto files = filesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const std::string content = readFile(files[0]);
    EXPECT_EQ(lines(content), expectRows({"G", "2", "M", "3"}));
    // Values are written as formatted: xAcc with six decimals and xFre with three.
    EXPECT_NE(content.find("2.250000,0.000000,0.000000,10.000,0.000,0.000,"), std::string::npos);
}

TEST_F(DataLogWriter, RowsBuiltOverManyWakeUpsLandInOrder) {
    const std::string file = log.start(AccelUnit::G);
    rows(0, 5);
    cycle();
    rows(5, 8);
    cycle();
    cycle(); // nothing new: nothing written, the writer keeps waiting
    rows(8, 9);
    cycle();
    EXPECT_EQ(lines(readFile(file)), range("G", 0, 9));
    EXPECT_TRUE(log.writerRunning());
}

struct RolloverCase {
    std::uintmax_t size;
    bool newFile;
};

// A file of exactly kDataFileLimit bytes is continued; one byte more starts a new file.
TEST_F(DataLogWriter, FileAboveFortyMebibytesIsContinuedInANewFileWithAHeader) {
    for (const RolloverCase c :
         {RolloverCase{kDataFileLimit, false}, RolloverCase{kDataFileLimit + 1, true}}) {
        SCOPED_TRACE(c.size);
        const std::string first = log.start(AccelUnit::Mps2);
        rows(0, 1);
        cycle();
        fs::resize_file(first, c.size); // sparse
        clock.advance(1000ms);          // the next write happens in a later second
        rows(1, 3);
        cycle();
        const auto files = filesIn(folder);
        if (!c.newFile) {
            ASSERT_EQ(files.size(), 1u);
            // Only what was appended past the resized size is compared: rows 1 and 2 with no
            // header.
            EXPECT_EQ(lines(readTail(first, c.size)), expectRows({"1", "2"}));
        } else {
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(fs::file_size(first), c.size);
            EXPECT_EQ(files[0].string(), first);
            // The new file starts with a header in the recording's unit, then rows 1 and 2.
            EXPECT_EQ(lines(readFile(files[1])), range("M", 1, 3));
            EXPECT_EQ(log.dataFile(), files[1].string());
            rows(3, 4); // and the writer stays with the new file
            cycle();
            EXPECT_EQ(lines(readFile(files[1])), range("M", 1, 4));
        }
        // Each case stops and clears the folder, so the next one counts files from zero.
        log.stop();
        cycle();
        for (const auto& f : filesIn(folder))
            fs::remove(f);
    }
}

TEST_F(DataLogWriter, RolloverInTheSameSecondAppendsHeaderAndRowsToTheSameFile) {
    // The wall clock stays at kStart, so the rollover happens in the same second as the file's
    // name; the writer keeps the same file and appends a header before the rows.
    clock.freezeWall();
    const std::string file = log.start(AccelUnit::G);
    rows(0, 1);
    cycle();
    fs::resize_file(file, kDataFileLimit + 1);
    rows(1, 2);
    log.appendHeader(AccelUnit::Mps2);
    rows(2, 3);
    cycle();
    ASSERT_EQ(filesIn(folder).size(), 1u);
    // a header naming the unit of the first rows that follow, not the unit of the moment
    EXPECT_EQ(lines(readTail(file, kDataFileLimit + 1)), expectRows({"G", "1", "M", "2"}));
}

TEST_F(DataLogWriter, StopWritesTheRowsStillHeldBeforeTheWriterEnds) {
    const std::string file = log.start(AccelUnit::G);
    rows(0, 3);
    cycle();
    rows(3, 6);
    // Stop comes while rows 3 to 5 are only in memory; the writer still writes them and then ends.
    log.stop();
    EXPECT_FALSE(log.recording());
    rows(6, 7); // after Stop: not recorded
    cycle();
    EXPECT_FALSE(log.writerRunning());
    EXPECT_EQ(lines(readFile(file)), range("G", 0, 6));
}

TEST_F(DataLogWriter, StopAndStartWithinThreeSecondsKeepEveryRowOfBothRecordings) {
    // Stop and Start while the writer waits for its wake-up
    const std::string first = log.start(AccelUnit::G);
    rows(0, 3);
    log.stop();
    // A second later, so the second recording gets a different file name.
    clock.advance(1000ms);
    const std::string second = log.start(AccelUnit::Mps2);
    ASSERT_NE(first, second);
    rows(3, 5);
    // One cycle writes each recording's rows into its own file.
    cycle();
    EXPECT_EQ(lines(readFile(first)), range("G", 0, 3));
    EXPECT_EQ(lines(readFile(second)), range("M", 3, 5));

    // Stop and Start while the writer is in the middle of a hand-over, with buffer A
    // retired: the new recording starts in buffer A again
    rows(5, 6);
    cycle(); // B retired and written, rows go to A
    rows(6, 8);
    toHandOverWait(); // rows 6, 7 retired in A
    rows(8, 9);       // row 8 in B
    log.stop();
    clock.advance(1000ms); // the hand-over wait still runs
    const std::string third = log.start(AccelUnit::G);
    ASSERT_NE(third, second);
    rows(9, 11);
    // With the 1000 ms above this makes 1200 ms, so the hand-over wait ends.
    clock.advance(200ms);
    cycle();
    // These two wake-ups write what both recordings still hold, each row into the file of the
    // recording it was appended to.
    cycle();
    EXPECT_EQ(lines(readFile(second)), range("M", 3, 9));
    EXPECT_EQ(lines(readFile(third)), range("G", 9, 11));
    EXPECT_EQ(filesIn(folder).size(), 3u);
    EXPECT_TRUE(messages.texts().empty());
}

TEST_F(DataLogWriter, UnopenableFolderIsToldOnceAndRowsAreWrittenWhenItIsBack) {
    // a path below a regular file cannot be opened, not even by root
    const fs::path blocker = root / "blocker";
    std::ofstream(blocker) << "x";
    const fs::path gone = blocker / "data";
    log.setFolder(gone.string());
    // Chinese is chosen so the message shows that pathInvalidText follows the language.
    log.setLanguage(kLanguageChinese);
    log.start(AccelUnit::G);
    rows(0, 3);
    cycle();
    rows(3, 5);
    cycle();
    // Three failing wake-ups, but the message is shown only once per failure spell.
    cycle();
    EXPECT_EQ(messages.texts(), std::vector<std::string>{"路径无效!!"});
    EXPECT_TRUE(log.writerRunning());
    EXPECT_TRUE(log.recording());

    fs::remove(blocker);
    fs::create_directories(gone);
    rows(5, 6);
    // With the folder present, this wake-up creates the file and writes the header and every row
    // held since the start.
    cycle();
    const auto files = filesIn(gone);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines(readFile(files[0])), range("G", 0, 6));
    EXPECT_EQ(log.dataFile(), files[0].string());

    // a new failure spell is told again
    fs::remove_all(gone);
    rows(6, 7);
    cycle();
    // Removing the folder again starts a new failure spell, and it is told a second time.
    EXPECT_EQ(messages.texts().size(), 2u);
}

TEST_F(DataLogWriter, WriteErrorKeepsTheRowsAndWritesThemOnceWhenTheFileTakesThemAgain) {
    const std::string file = log.start(AccelUnit::G);
    fs::create_symlink("/dev/full", file); // every write fails with "no space left"
    rows(0, 4);
    cycle();
    rows(4, 5);
    cycle();
    const auto told = messages.texts();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("Writing the data file failed"), std::string::npos);

    // With the link gone, the next write creates a real file with the header and all five held
    // rows, without a second message.
    fs::remove(file);
    cycle();
    EXPECT_EQ(lines(readFile(file)), range("G", 0, 5));
    EXPECT_EQ(messages.texts().size(), 1u);
}

TEST_F(DataLogWriter, WriteThatFailsHalfWayIsTakenBackSoNoRowIsWrittenTwice) {
    const std::string file = log.start(AccelUnit::G);
    rows(0, 3);
    cycle();
    const auto written = fs::file_size(file);

    // the file may grow by one and a half rows only: the write stops in the middle
    char sample[kMaxDataRow];
    // One row's length, used to set a limit that lets only one and a half rows in.
    const std::size_t rowSize = formatDataRow(sample, numbered(3), "0", kStart);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = written + rowSize + rowSize / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    rows(3, 7);
    cycle();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    // The half-written part is cut off again, so the file still ends after row 2.
    EXPECT_EQ(fs::file_size(file), written);
    EXPECT_EQ(messages.texts().size(), 1u);

    // With the limit restored, rows 3 to 6 are written once.
    cycle();
    EXPECT_EQ(lines(readFile(file)), range("G", 0, 7));
}

TEST_F(DataLogWriter, MemoryForUnwrittenRowsIsBoundedAndDroppedRowsAreCounted) {
    char sample[kMaxDataRow];
    const std::size_t rowSize = formatDataRow(sample, numbered(0), "0", kStart);
    // Header plus four rows, with 8 bytes of slack for longer times; rows beyond this bound are
    // dropped.
    const std::size_t bound =
        dataHeaderLine(AccelUnit::G).size() + 4 * rowSize + 8; // later times are a little longer
    DataLog small{clock, &messages, bound};
    const fs::path blocker = root / "blocker";
    std::ofstream(blocker) << "x";
    small.setFolder((blocker / "data").string());
    small.start(AccelUnit::G);
    for (int i = 0; i < 2; ++i)
        small.appendRow(numbered(i));
    // The same steps as cycle, applied to small instead of log.
    auto cycleSmall = [&] {
        ASSERT_TRUE(waitUntil([&] { return clock.sleepingFor() == 3000; }));
        for (std::int64_t wait : {3000, 1200}) {
            if (clock.sleepingFor() != wait) return;
            const auto before = clock.sleeps();
            clock.advance(std::chrono::milliseconds(wait));
            ASSERT_TRUE(waitUntil([&] {
                return (clock.sleeps() > before && clock.sleepingFor() != 0) || !small.writerRunning();
            }));
        }
    };
    cycleSmall();
    for (int i = 2; i < 10; ++i) // rows 2, 3 still fit; 4..9 are dropped
        small.appendRow(numbered(i));
    cycleSmall();

    fs::remove(blocker);
    fs::create_directories(blocker / "data");
    cycleSmall();
    small.appendRow(numbered(10)); // room again
    cycleSmall();
    const auto files = filesIn(blocker / "data");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines(readFile(files[0])), expectRows({"G", "0", "1", "2", "3", "10"}));
    const auto told = messages.texts();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "The path is invalid!!");
    // After the invalid-path message, one more message counts the 6 dropped rows.
    EXPECT_TRUE(told[1].starts_with("6 rows were dropped")) << told[1];
    small.shutdown();
}

TEST_F(DataLogWriter, RecordingThatEndsWithUnwrittenRowsTellsHowMany) {
    const fs::path blocker = root / "blocker";
    std::ofstream(blocker) << "x";
    log.setFolder((blocker / "data").string());
    log.start(AccelUnit::G);
    rows(0, 3);
    cycle();
    rows(3, 7);
    // Stop with all seven rows unwritten: the writer ends and tells how many could not be written.
    log.stop();
    cycle();
    EXPECT_FALSE(log.writerRunning());
    const auto told = messages.texts();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], "The path is invalid!!");
    EXPECT_NE(told[1].find("7 rows could not be written"), std::string::npos) << told[1];
}

TEST_F(DataLogWriter, ClosingWhileRecordingWritesEveryRowWithoutWaitingForTheWakeUp) {
    const std::string file = log.start(AccelUnit::G);
    rows(0, 3);
    cycle();
    rows(3, 5);
    toHandOverWait(); // rows 3, 4 retired, the writer waits
    rows(5, 6);
    const DataLog::ShutdownResult r = log.shutdown(10s); // the test clock never advances again
    // finished means the writer ended within the 10 s; rows 3 to 5 were written although the clock
    // never moved.
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.rowsNotWritten, 0u);
    EXPECT_FALSE(log.recording());
    EXPECT_FALSE(log.writerRunning());
    EXPECT_EQ(lines(readFile(file)), range("G", 0, 6));
}

TEST_F(DataLogWriter, ClosingReportsRowsThatCouldNotBeWrittenWithoutAMessageBox) {
    const fs::path blocker = root / "blocker";
    std::ofstream(blocker) << "x";
    log.setFolder((blocker / "data").string());
    log.start(AccelUnit::G);
    rows(0, 3);
    // The unwritten rows come back in the result, and no message is shown.
    const DataLog::ShutdownResult r = log.shutdown(10s);
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.rowsNotWritten, 3u);
    EXPECT_TRUE(messages.texts().empty());
}

TEST_F(DataLogWriter, BrowseSetsAndStoresThePickedFolderAndAlwaysMakesANewName) {
    std::vector<std::string> stored;
    // The store callback sees only folders picked through browse, not the setFolder call in SetUp.
    log.setFolderStore([&](const std::string& f) { stored.push_back(f); });
    log.setModel("TX610B");
    // newDataFile makes a name without starting a recording.
    EXPECT_EQ(log.newDataFile(), (folder / "TX610B_20220523070503.csv").string());

    // 2 s later, so even the cancelled browse returns a name from the new time.
    clock.advance(2000ms);
    EXPECT_EQ(log.browse(""), (folder / "TX610B_20220523070505.csv").string()); // cancelled
    EXPECT_EQ(log.folder(), folder.string());
    EXPECT_TRUE(stored.empty());

    const fs::path other = root / "other";
    fs::create_directory(other);
    clock.advance(1000ms);
    EXPECT_EQ(log.browse(other.string()), (other / "TX610B_20220523070506.csv").string());
    EXPECT_EQ(log.folder(), other.string());
    EXPECT_EQ(stored, std::vector<std::string>{other.string()});
}

TEST_F(DataLogWriter, BrowseWhileRecordingContinuesInTheNewFileWithAHeader) {
    const std::string first = log.start(AccelUnit::G);
    rows(0, 2);
    cycle();
    const fs::path other = root / "other";
    fs::create_directory(other);
    clock.advance(1000ms);
    // Browsing while recording moves the recording into a new file in other, and the rows after it
    // go there under a new header.
    const std::string second = log.browse(other.string());
    rows(2, 4);
    cycle();
    EXPECT_EQ(lines(readFile(first)), range("G", 0, 2));
    EXPECT_EQ(lines(readFile(second)), range("G", 2, 4));
}

// A clock whose waits end almost at once, so the writer swaps buffers as fast as it can.
class RushClock final : public DataLogClock {
public:
    LocalTime now() override { return kStart; }
    // Ignores the stop token and returns after 50 µs.
    void sleep(std::chrono::milliseconds, std::stop_token) override {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
};

TEST(DataLogConcurrency, RowsAppendedWhileTheWriterSwitchesAppearOnceInOrder) {
    const kinetra::test::TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    const fs::path dir = scratch.path();
    RushClock clock;
    Messages messages;
    constexpr int kRows = 100000;
    std::string file;
    {
        DataLog log{clock, &messages};
        log.setFolder(dir.string());
        file = log.start(AccelUnit::G);
        // appendRow runs on a second thread while the writer swaps buffers as fast as it can.
        std::thread window([&] {
            for (int i = 0; i < kRows; ++i) {
                log.appendRow(numbered(i));
                // Headers follow rows 10000, 30000, 50000, 70000 and 90000, which checks that
                // headers keep their place among rows.
                if (i % 20000 == 10000) log.appendHeader(AccelUnit::G);
            }
            log.stop();
        });
        window.join();
        // stop lets the writer finish and end; waiting here makes sure the file is complete before
        // log is destroyed.
        ASSERT_TRUE(waitUntil([&] { return !log.writerRunning(); }));
    }
    std::vector<std::string> expected{"G"};
    for (int i = 0; i < kRows; ++i) {
        expected.push_back(std::to_string(i));
        if (i % 20000 == 10000) expected.push_back("G");
    }
    // Each of the 100000 rows appears once and in order, with headers where they were appended.
    EXPECT_EQ(lines(readFile(file)), expected);
    EXPECT_TRUE(messages.texts().empty());
    fs::remove_all(dir);
}

} // namespace
} // namespace kinetra
