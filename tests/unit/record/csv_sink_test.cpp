/*
 * Tests CsvSink, which writes Reading frames as CSV rows into a file it creates in a given folder
 * and reports trouble through a Report callback that the fixture collects in told. take formats
 * and writes rows at once. tick is where the sink notices a vanished file, repeats its error at
 * most once a minute and retries. close ends the file and reports rows that were never written.
 * Rows that cannot be written are held up to a byte budget given to the constructor, and the rest
 * are counted as not written. The fixture pins TZ to UTC so the local time printed in each row
 * does not depend on the host.
 */
#include "common/TempDir.h"
#include "record/CsvSink.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace kinetra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// One report, with its level and text, kept in the order the sink made them.
struct Told {
    CsvSink::Level level;
    std::string text;
};

class CsvSinkTest : public ::testing::Test {
protected:
    // TZ=UTC followed by tzset makes local-time formatting match the UTC base, so the row times
    // are the same on any host.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }

    test::TempDir tmp;
    std::vector<Told> told;
    // Captures this so that every report lands in the fixture's told vector.
    CsvSink::Report report = [this](CsvSink::Level l, const std::string& t) { told.push_back({l, t}); };

    // 2026-12-17 10:00:00.000 UTC, and readings 2.5 ms apart with xAcc = their number
    static system_clock::time_point base() { return system_clock::time_point{} + seconds(1797501600); }
    // Frame i has xAcc = i and time base + 2.5 ms × i, so frame 400 is exactly 1 s after base.
    static std::vector<Reading> readings(int from, int n) {
        std::vector<Reading> out;
        for (int i = from; i < from + n; ++i) {
            Reading r;
            r.record.xAcc = i;
            r.at = base() + microseconds(2500) * i;
            out.push_back(r);
        }
        return out;
    }
    // getline splits on LF only, so each returned line keeps its trailing CR.
    static std::vector<std::string> lines(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // the xAcc of each data line
    static std::vector<int> numbers(const std::string& file) {
        std::vector<int> out;
        // Header lines begin with xAcc and are skipped; atoi reads the integer part of the first
        // column, so 3.000000 gives 3.
        for (const std::string& l : lines(file))
            if (!l.starts_with("xAcc")) out.push_back(std::atoi(l.c_str()));
        return out;
    }
    // Half-open: range(0, 5) is 0 to 4.
    static std::vector<int> range(int from, int to) {
        std::vector<int> out;
        for (int i = from; i < to; ++i)
            out.push_back(i);
        return out;
    }
};

TEST_F(CsvSinkTest, RowsAreInTheFileAsSoonAsTakenWithEachFramesOwnTime) {
    const std::string folder = tmp.file("fan");
    CsvSink sink(folder, "TX610D", report);
    // Three frames at 0, 2.5 and 5 ms after base.
    sink.take(readings(0, 3));
    // no close, no sync: a killed program has them
    const std::string file = sink.file();
    EXPECT_EQ(fs::path(file).parent_path(), folder);
    const auto l = lines(file);
    ASSERT_EQ(l.size(), 4u);
    // dataHeaderLine ends in CR LF; dropping its last character leaves the CR that getline keeps.
    EXPECT_EQ(l[0],
              std::string(dataHeaderLine(AccelUnit::G)).substr(0, dataHeaderLine(AccelUnit::G).size() - 1));
    EXPECT_EQ(l[1].substr(0, 9), "0.000000,");
    // Milliseconds are unpadded and truncated: 2.5 ms prints as 2 and 5 ms as 5.
    EXPECT_TRUE(l[1].ends_with(",2026-12-17 10:0:0'0 \r")) << l[1];
    EXPECT_TRUE(l[2].ends_with(",2026-12-17 10:0:0'2 \r")) << l[2];
    EXPECT_TRUE(l[3].ends_with(",2026-12-17 10:0:0'5 \r")) << l[3];
    EXPECT_EQ(sink.rowsWritten(), 3u);

    sink.take(readings(3, 2));
    // The second take appends to the same file, so xAcc runs from 0 to 4.
    EXPECT_EQ(numbers(file), range(0, 5));
    sink.close();
    EXPECT_EQ(sink.rowsNotWritten(), 0u);
    EXPECT_TRUE(told.empty());
}

TEST_F(CsvSinkTest, TheOutputColumnCountsTheFramesOfTheLastSecond) {
    CsvSink sink(tmp.file("fan"), "TX610A", report);
    sink.take(readings(0, 1000)); // 2.5 s at 400 a second
    const auto l = lines(sink.file());
    // Returns the next-to-last field, the Output column between the last two commas.
    auto output = [](const std::string& line) {
        const auto end = line.rfind(',');
        return line.substr(line.rfind(',', end - 1) + 1, end - line.rfind(',', end - 1) - 1);
    };
    EXPECT_EQ(output(l[1]), "0");
    EXPECT_EQ(output(l[400]), "0");   // the first second is not over yet
    EXPECT_EQ(output(l[401]), "400"); // frame 400, at 1.000 s
    EXPECT_EQ(output(l[1000]), "400");
}

TEST_F(CsvSinkTest, AVanishedFolderIsToldWithItsPathAndReasonAndWritingResumesWhenItIsBack) {
    const std::string data = tmp.file("data");
    const std::string folder = data + "/fan";
    fs::create_directories(folder);
    // room for 3 rows while the folder is gone
    char row[kMaxDataRow];
    ValueText text;
    formatValueText(readings(0, 1)[0].record, FrequencySource::Device, text);
    // One row's size sets the budget: 3.5 rows hold 3 whole rows.
    const std::size_t rowSize = formatDataRow(row, text, "0", LocalTime{});
    CsvSink sink(folder, "TX610D", report, 3 * rowSize + rowSize / 2);
    sink.take(readings(0, 2));
    const std::string first = sink.file();
    ASSERT_EQ(numbers(first), range(0, 2));

    // The whole data tree is removed, so the folder and its file vanish together.
    fs::remove_all(data);
    const auto t0 = steady_clock::now();
    sink.tick(t0); // finds its file gone
    // Of rows 2 to 6, the first three fit the budget and are held; rows 5 and 6 are counted as not
    // written.
    sink.take(readings(2, 5));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, CsvSink::Level::Error);
    EXPECT_NE(told[0].text.find("rows not written to " + first + ": No such file or directory"),
              std::string::npos)
        << told[0].text;
    EXPECT_NE(sink.fault().find("No such file or directory"), std::string::npos);
    EXPECT_EQ(sink.rowsWritten(), 2u);
    EXPECT_EQ(sink.rowsNotWritten(), 2u); // 5 came, 3 are held

    // told again at most once a minute while it lasts
    sink.tick(t0 + seconds(30));
    EXPECT_EQ(told.size(), 1u);
    // 61 s after the first report, past the minute, so the error is told again with the running
    // loss count.
    sink.tick(t0 + seconds(61));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[1].text.find("2 rows lost so far"), std::string::npos) << told[1].text;

    fs::create_directories(data);
    // The next tick finds the data folder back and writes a new file under the same name, header
    // first, then the three held rows, and it reports at Info level with the loss count.
    sink.tick(t0 + seconds(62));
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2].level, CsvSink::Level::Info);
    EXPECT_EQ(told[2].text, "rows written into " + first + " again; 2 rows were lost meanwhile");
    EXPECT_TRUE(sink.fault().empty());
    EXPECT_EQ(lines(first).front().substr(0, 5), "xAcc("); // a new file begins with its header
    EXPECT_EQ(numbers(first), (std::vector<int>{2, 3, 4}));
    // The 2 earlier rows plus the 3 that were held.
    EXPECT_EQ(sink.rowsWritten(), 5u);
}

TEST_F(CsvSinkTest, AFullDiskKeepsTheRowsAndWritesThemOnceWhenThereIsRoomAgain) {
    CsvSink sink(tmp.file("fan"), "TX610D", report);
    sink.take(readings(0, 2));
    const std::string file = sink.file();
    const auto written = fs::file_size(file);

    // the file may not grow: writes fail as on a full disk (File too large)
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // With SIGXFSZ ignored, a write beyond RLIMIT_FSIZE fails with EFBIG (File too large) instead
    // of ending the process; the limit is restored right after the take.
    rlimit small = saved;
    small.rlim_cur = written + 60; // half a row: a partial write is taken back
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    sink.take(readings(2, 3));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    // None of rows 2 to 4 remains in the file.
    EXPECT_EQ(fs::file_size(file), written);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].text.find(file + ": File too large"), std::string::npos) << told[0].text;
    EXPECT_EQ(sink.rowsWritten(), 2u);

    // This take first writes the three held rows and then the new one, and it reports that writing
    // works again with 0 rows lost.
    sink.take(readings(5, 1));
    EXPECT_EQ(numbers(file), range(0, 6));
    EXPECT_EQ(sink.rowsWritten(), 6u);
    EXPECT_EQ(sink.rowsNotWritten(), 0u);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].text, "rows written into " + file + " again; 0 rows were lost meanwhile");
}

TEST_F(CsvSinkTest, RowsStillHeldAtTheCloseAreCountedAndTold) {
    const std::string data = tmp.file("data");
    fs::create_directories(data + "/fan");
    CsvSink sink(data + "/fan", "TX610D", report);
    // The folder goes after construction, so the very first write fails.
    fs::remove_all(data);
    sink.take(readings(0, 4));
    sink.close();
    EXPECT_EQ(sink.rowsWritten(), 0u);
    EXPECT_EQ(sink.rowsNotWritten(), 4u);
    ASSERT_EQ(told.size(), 2u);
    // The first report is the write error; close adds the count of the 4 rows still held.
    EXPECT_EQ(told[1].text, "4 rows could not be written to " + sink.file());
}

} // namespace
} // namespace kinetra
