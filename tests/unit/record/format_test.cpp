/*
 * Pins the byte-exact text of the data log formatting functions. It checks the header line for
 * each acceleration unit and data rows built from twelve value texts, a rate text and a LocalTime.
 * It also checks file names made from folder, model and start time, the default data folder beside
 * a program's bin folder, how the started program path is resolved, and the invalid-path message
 * in each language. Rows are formatted into a fixed kMaxDataRow buffer, and formatDataRow returns
 * the length it used.
 */
#include "record/DataLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kinetra {
namespace {

// snprintf copies at most size - 1 characters and always ends the ValueString with a NUL, so
// longer text is cut.
ValueString text(const char* s) {
    ValueString v{};
    std::snprintf(v.data(), v.size(), "%s", s);
    return v;
}

std::string row(const ValueText& t, std::string_view rate, const LocalTime& at) {
    char out[kMaxDataRow];
    // formatDataRow returns the count of characters written; the string takes exactly that many,
    // so the buffer needs no NUL.
    return {out, formatDataRow(out, t, rate, at)};
}

TEST(DataLogFormat, HeaderLinesNameTheUnitAndEndInCrLf) {
    const std::string g(dataHeaderLine(AccelUnit::G));
    const std::string mps2(dataHeaderLine(AccelUnit::Mps2));
    EXPECT_EQ(g, "xAcc(g),yAcc(g),zAcc(g),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),zVel(m/s),"
                 "xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time\r\n");
    EXPECT_EQ(mps2, "xAcc(m/s2),yAcc(m/s2),zAcc(m/s2),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),"
                    "zVel(m/s),xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time\r\n");
    // 124 and 133 characters with a plain line feed; the CR is what text mode adds on disk
    EXPECT_EQ(g.size(), 124u + 1u);
    // 133 + 1: m/s2 is three characters longer than g in each of the three acceleration labels,
    // 124 + 9.
    EXPECT_EQ(mps2.size(), 133u + 1u);
}

// One expected row: the value texts in acc, fre, vel, disp order, the rate text, the time and the
// full line including CR LF.
struct RowCase {
    const char* name;
    ValueText texts;
    const char* rate;
    LocalTime at;
    const char* expected;
};

TEST(DataLogFormat, DataRowsByteForByte) {
    // Time fields have no leading zeros, and the milliseconds follow an apostrophe and are
    // followed by a space and CR LF. An empty ValueText gives twelve empty fields before the rate.
    const RowCase cases[] = {
        {"velocity model",
         {{text("0.012345"), text("-0.500000"), text("1.000000")},
          {text("50.000"), text("49.875"), text("0.000")},
          {text("0.001234"), text("0.000010"), text("-0.002000")},
          {text("0.000001"), text("0.000020"), text("0.000300")}},
         "200",
         {2022, 5, 23, 7, 5, 3, 45},
         "0.012345,-0.500000,1.000000,50.000,49.875,0.000,0.001234,0.000010,-0.002000,"
         "0.000001,0.000020,0.000300,200,2022-5-23 7:5:3'45 \r\n"},
        {"acceleration model, spectrum frequencies, nothing else received",
         {{text("9.806650"), text("-19.613300"), text("0.000000")},
          {text("12.500"), text("0.000"), text("1000.000")},
          {text("0.000000"), text("0.000000"), text("0.000000")},
          {text("0.000000"), text("0.000000"), text("0.000000")}},
         "0",
         {2023, 12, 31, 23, 59, 59, 999},
         "9.806650,-19.613300,0.000000,12.500,0.000,1000.000,0.000000,0.000000,0.000000,"
         "0.000000,0.000000,0.000000,0,2023-12-31 23:59:59'999 \r\n"},
        {"midnight, no leading zeros anywhere",
         {},
         "1355",
         {2024, 1, 1, 0, 0, 0, 0},
         ",,,,,,,,,,,,1355,2024-1-1 0:0:0'0 \r\n"},
    };
    for (const RowCase& c : cases)
        EXPECT_EQ(row(c.texts, c.rate, c.at), c.expected) << c.name;
}

TEST(DataLogFormat, LongestTextsStayWithinTheRowBuffer) {
    ValueText t;
    for (auto* group : {&t.acc, &t.fre, &t.vel, &t.disp})
        for (ValueString& s : *group) {
            // Each ValueString is filled with 9s and its last byte becomes the NUL, so it holds
            // the longest text it can.
            s.fill('9');
            s.back() = '\0';
        }
    // A 100-character rate and a ten-digit negative year: even then the row must fit in
    // kMaxDataRow.
    const std::string r = row(t, std::string(100, '7'), {-2147483647, 12, 31, 23, 59, 59, 999});
    EXPECT_LE(r.size(), kMaxDataRow);
    // The rate is cut to 31 characters: 31 sevens followed by a comma appear, while 32 sevens
    // never do.
    EXPECT_NE(r.find(std::string(31, '7') + ","), std::string::npos);
    EXPECT_EQ(r.find(std::string(32, '7')), std::string::npos);
}

TEST(DataLogFormat, FileNamesAndDefaultFolder) {
    // A name is the model, an underscore, then year, month, day, hour, minute and second, each
    // zero-padded, then .csv.
    EXPECT_EQ(dataFileName("/home/op/data", "TX610C", {2022, 5, 23, 7, 5, 3, 45}),
              "/home/op/data/TX610C_20220523070503.csv");
    EXPECT_EQ(dataFileName("../data", "TX610A", {2031, 11, 9, 23, 0, 59, 0}),
              "../data/TX610A_20311109230059.csv");
    // The default folder is data beside the bin folder holding the program; a program directly in
    // /bin gets /data.
    EXPECT_EQ(defaultDataFolder("/opt/kinetra/bin/kinetra"), "/opt/kinetra/data");
    EXPECT_EQ(defaultDataFolder("/bin/kinetra"), "/data");
}

// A user's program folder whose bin/ holds a link to the installed program keeps its
// data beside that bin/: the path the program was started as counts, not the link's target.
TEST(DataLogFormat, ProgramPathIsThePathItWasStartedAs) {
    const std::string_view running = "/usr/lib/kinetra/bin/kinetra"; // the link resolved
    // argv0 as typed, the working directory at start, and the expected program path.
    struct Case {
        std::string_view argv0, startDir, expected;
    } cases[] = {
        {"./kinetra", "/home/op/.local/share/kinetra/bin", "/home/op/.local/share/kinetra/bin/kinetra"},
        {"kinetra", "/home/op/.local/share/kinetra/bin", running}, // found through the PATH
        {"", "/tmp", running},
        {"/opt/k/bin/kinetra", "/tmp", "/opt/k/bin/kinetra"},
        {"../bin//kinetra", "/opt/k/bin", "/opt/k/bin/kinetra"},
        {"bin/./kinetra", "/opt/k", "/opt/k/bin/kinetra"},
    };
    // An argv0 containing a slash is joined to startDir and normalized, with dot, dot-dot and
    // doubled slashes removed; a bare or empty argv0 falls back to running.
    for (const Case& c : cases)
        EXPECT_EQ(startedProgramPath(c.argv0, c.startDir, running), c.expected)
            << c.argv0 << " in " << c.startDir;
    // Started through its own bin folder, the data folder follows where the program was started
    // from, not the resolved target.
    EXPECT_EQ(
        defaultDataFolder(startedProgramPath("./kinetra", "/home/op/.local/share/kinetra/bin", running)),
        "/home/op/.local/share/kinetra/data");
}

TEST(DataLogFormat, PathInvalidTextFollowsTheLanguage) {
    // The language constant picks between the English and the Chinese text.
    EXPECT_EQ(pathInvalidText(kLanguageEnglish), "The path is invalid!!");
    EXPECT_EQ(pathInvalidText(kLanguageChinese), "路径无效!!");
}

} // namespace
} // namespace kinetra
