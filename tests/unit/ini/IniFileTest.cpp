// The private-profile layer: lookups, in-place writes and the fallbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace fs = std::filesystem;
using namespace kinetra;

namespace {

// Fixture that gives each test its own empty temporary folder with one file path in it; TearDown
// deletes the whole folder, so tests can count its entries and leave nothing behind.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the trailing XXXXXX in place and needs a writable buffer, so the
        // template is kept in a std::string and passed by data().
        std::string tmpl = (fs::temp_directory_path() / "kinetra-ini-XXXXXX").string();
        // If the folder cannot be made, the test stops here, before any test writes into the
        // shared temp directory.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        path = (dir / "Config.ini").string();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir, ec);
    }
    // Writes the bytes exactly as given: binary mode keeps CR and LF untranslated, and trunc means
    // put("") leaves an empty file.
    void put(const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Reads the whole file back as raw bytes, so comparisons see every line end and byte-order
    // mark.
    std::string get() const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir;
    std::string path;
};

TEST_F(IniFileTest, LookupIgnoresCaseBlanksAndQuotesAndStaysInsideItsSection) {
    put("; settings of the host\n"
        "[Other]\n"
        "baud=7\n"
        "[ config ]\n"
        "  Baud =  4 \n"
        "; PATH=/commented\n"
        "Path=\"/data/with space\"\n"
        "baud=5\n"
        "noequals line\n"
        "[Config]\n"
        "MODEL=second section\n");

    // "[ config ]" and "  Baud =  4 " match "CONFIG" and "BAUD": section names and keys compare
    // without case and without surrounding blanks, and the value loses its blanks too.
    EXPECT_EQ(readProfileString(path, "CONFIG", "BAUD", "x"), "4"); // first match wins
    EXPECT_EQ(readProfileInt(path, "Config", "baud", -1), 4);
    // The surrounding double quotes are dropped, and the space inside the value stays.
    EXPECT_EQ(readProfileString(path, "Config", "PATH", ""), "/data/with space");
    // The baud=7 in [Other] is seen only when [Other] is asked for; a lookup of Config still gives
    // 4.
    EXPECT_EQ(readProfileInt(path, "other", "BAUD", -1), 7);
    // Only the first section of a name is read; keys never leak across sections.
    EXPECT_EQ(readProfileString(path, "Config", "MODEL", "fb"), "fb");
    EXPECT_EQ(readProfileString(path, "Missing", "BAUD", "fb"), "fb");
    // A line without '=' never counts as a key, even when its whole text is asked for.
    EXPECT_EQ(readProfileString(path, "Config", "noequals line", "fb"), "fb");
}

TEST_F(IniFileTest, IntegersNeedAWholeDecimalNumber) {
    struct Case {
        const char* stored;
        int expected;
    };
    // 99 is the fallback, so an expected 99 means the text was refused. One optional sign, decimal
    // digits and blanks around them are accepted. 99999999999 overflows int and is refused rather
    // than wrapped, and -2147483648 is exactly the smallest int.
    const Case cases[] = {
        {"12", 12},          {" -3 ", -3},
        {"+4", 4},           {"", 99},
        {"\t7\t", 7},        {"abc", 99},
        {"12abc", 99},       {"1.5", 99},
        {"99999999999", 99}, {"-2147483648", -2147483648},
        {"+-3", 99},         {"-+3", 99},
        {"- 3", 99},         {"+", 99},
        {"0x10", 99},
    };
    for (const Case& c : cases) {
        // Each case rewrites the whole file, so no value from an earlier case can be read.
        put(std::string("[Config]\nN=") + c.stored + "\n");
        EXPECT_EQ(readProfileInt(path, "Config", "N", 99), c.expected) << "stored \"" << c.stored << '"';
    }
}

// CR, LF and CR LF each end a line, whatever mix a file holds; a value keeps no
// line-end byte.
TEST_F(IniFileTest, EveryLineEndingEndsALineAndNoneStaysInAValue) {
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"LF", "[Config]\nMODEL=TX610C\nADDR=12\n"},
        {"CR LF", "[Config]\r\nMODEL=TX610C\r\nADDR=12\r\n"},
        {"CR only", "[Config]\rMODEL=TX610C\rADDR=12\r"},
        {"CR CR LF", "[Config]\r\r\nMODEL=TX610C\r\r\nADDR=12\r\r\n"},
        {"a lone CR ends the last line", "[Config]\nMODEL=TX610C\nADDR=12\r"},
        {"mixed", "[Config]\rMODEL=TX610C\r\n\nADDR=12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.text);
        EXPECT_EQ(readProfileString(path, "Config", "MODEL", ""), "TX610C");
        EXPECT_EQ(readProfileInt(path, "Config", "ADDR", -1), 12);
        // A rewrite touches the value only; every other byte stays.
        ASSERT_TRUE(writeProfileString(path, "Config", "ADDR", "7"));
        std::string expected = c.text;
        // The 7 bytes of "ADDR=12" are swapped for "ADDR=6"-length text in the case's own bytes,
        // so each line end around it stays as written: in "CR CR LF" the result still has "\r\r\n"
        // after ADDR=7.
        expected.replace(expected.find("ADDR=12"), 7, "ADDR=7");
        EXPECT_EQ(get(), expected);
    }
}

// No configuration comes near 1 MiB: a larger file is moved aside untouched and
// the file counts as missing, so the next write starts a new one.
TEST_F(IniFileTest, FileAboveOneMebibyteIsSetAsideUnchangedAndReadsAsMissing) {
    // The header "[Config]\nBAUD=3\n" is 16 bytes, so the file is kMaxFileBytes + 16, which is
    // over the bound.
    const std::string damaged = "[Config]\nBAUD=3\n" + std::string(ProfileText::kMaxFileBytes, '\n');
    put(damaged);
    // The -1 fallback comes back even though BAUD=3 is in the file: the oversized file is not
    // parsed.
    EXPECT_EQ(readProfileInt(path, "Config", "BAUD", -1), -1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(writeProfileString(path, "Config", "BAUD", "2"));
    // The new file holds only the written key, and none of the set-aside bytes.
    EXPECT_EQ(get(), "[Config]\nBAUD=2\n");

    // A second damaged file, even within the same second, never replaces the first.
    put(damaged + "second");
    // Exists() on an oversized file also moves it aside: afterwards the folder holds only damaged
    // copies.
    CIniFile ini(path);
    EXPECT_FALSE(ini.Exists());
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Every entry left in the folder is a damaged copy; Config.ini itself is gone.
        ASSERT_EQ(name.rfind("Config.ini.damaged-", 0), 0u) << name;
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        aside.push_back(bytes.str());
    }
    // Directory order is unspecified, so the copies are sorted before comparing; damaged sorts
    // before damaged + "second".
    std::sort(aside.begin(), aside.end());
    EXPECT_EQ(aside, (std::vector<std::string>{damaged, damaged + "second"}));

    // Exactly the bound is still a file to read.
    put("[Config]\nBAUD=4\n" + std::string(ProfileText::kMaxFileBytes - 16, ' '));
    EXPECT_EQ(readProfileInt(path, "Config", "BAUD", -1), 4);
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(IniFileTest, RewriteChangesOnlyTheKeysLine) {
    const std::string before = "; Kinetra settings\r\n"
                               "\r\n"
                               "[Config]\r\n"
                               "Model = TX610A\r\n"
                               "EXTRA=kept\r\n"
                               "\r\n"
                               "[Later]\r\n"
                               "MODEL=untouched\r\n";
    put(before);
    // "Model = TX610A" becomes "Model=TX610C": the blanks around '=' are not kept, and the [Later]
    // section's MODEL is left alone.
    ASSERT_TRUE(writeProfileString(path, "CONFIG", "MODEL", "TX610C"));
    EXPECT_EQ(get(), "; Kinetra settings\r\n"
                     "\r\n"
                     "[Config]\r\n"
                     "Model=TX610C\r\n" // the file's own spelling of the key stays
                     "EXTRA=kept\r\n"
                     "\r\n"
                     "[Later]\r\n"
                     "MODEL=untouched\r\n");
}

TEST_F(IniFileTest, NewKeyGoesAfterTheLastKeyOfItsSection) {
    put("[Config]\n"
        "MODEL=TX610A\n"
        "; note\n"
        "\n"
        "[Later]\n"
        "X=1\n");
    // BAUD goes right after MODEL, the last key line, and not after the comment and blank line
    // before [Later].
    ASSERT_TRUE(writeProfileString(path, "Config", "BAUD", "2"));
    // PARITY follows BAUD, which is now the section's last key.
    ASSERT_TRUE(writeProfileString(path, "Config", "PARITY", "0"));
    EXPECT_EQ(get(), "[Config]\n"
                     "MODEL=TX610A\n"
                     "BAUD=2\n"
                     "PARITY=0\n"
                     "; note\n"
                     "\n"
                     "[Later]\n"
                     "X=1\n");
}

TEST_F(IniFileTest, NewSectionGoesAtTheEndInTheFilesLineEnding) {
    struct Case {
        const char* before;
        const char* after;
    };
    // The new section copies the file's line ending (CR LF in the first case). An unterminated
    // last line first gets an LF, a leading UTF-8 byte-order mark stays first, and an empty file
    // gets LF.
    const Case cases[] = {
        {"[Other]\r\nA=1\r\n", "[Other]\r\nA=1\r\n[Config]\r\nK=v\r\n"},
        {"[Other]\nA=1", "[Other]\nA=1\n[Config]\nK=v\n"}, // unterminated last line
        {"\xEF\xBB\xBF[Other]\nA=1\n", "\xEF\xBB\xBF[Other]\nA=1\n[Config]\nK=v\n"},
        {"", "[Config]\nK=v\n"},
    };
    for (const Case& c : cases) {
        put(c.before);
        ASSERT_TRUE(writeProfileString(path, "Config", "K", "v"));
        EXPECT_EQ(get(), c.after) << "before: " << c.before;
    }
    // A byte-order mark does not hide the first section.
    put("\xEF\xBB\xBF[Config]\nK=old\n");
    // The byte-order mark is skipped before the first section header is parsed.
    EXPECT_EQ(readProfileString(path, "Config", "K", ""), "old");
    ASSERT_TRUE(writeProfileString(path, "Config", "K", "new"));
    EXPECT_EQ(get(), "\xEF\xBB\xBF[Config]\nK=new\n");
}

TEST_F(IniFileTest, MissingFileIsCreatedButNeverItsFolder) {
    // A missing file is created when its folder already exists.
    ASSERT_TRUE(writeProfileString(path, "Config", "MODEL", "TX610A"));
    EXPECT_EQ(get(), "[Config]\nMODEL=TX610A\n");

    const std::string nested = (dir / "config" / "Config.ini").string();
    // Here the parent folder is missing, so the write fails and does not create it.
    EXPECT_FALSE(writeProfileString(nested, "Config", "MODEL", "TX610A"));
    EXPECT_FALSE(fs::exists(dir / "config"));
    // Reads of a file in a missing folder give the fallbacks.
    EXPECT_EQ(readProfileString(nested, "Config", "MODEL", "fb"), "fb");
    EXPECT_EQ(readProfileInt(nested, "Config", "BAUD", 0), 0);
}

TEST_F(IniFileTest, AFolderInPlaceOfTheFileFallsBackAndIsLeftAlone) {
    fs::create_directory(path);
    // A folder sits at the file's path; the write fails and does not remove or replace the folder.
    EXPECT_FALSE(writeProfileString(path, "Config", "MODEL", "TX610A"));
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(readProfileString(path, "Config", "MODEL", "fb"), "fb");
}

TEST_F(IniFileTest, GarbageFileGivesFallbacksAndKeepsItsBytes) {
    // The explicit length 9 is needed because the literal holds a zero byte, which would end a C
    // string.
    const std::string garbage("\x00\xff\x13=[\x80\n\xfe\xfe", 9);
    put(garbage);
    EXPECT_EQ(readProfileString(path, "Config", "MODEL", "fb"), "fb");
    EXPECT_EQ(readProfileInt(path, "Config", "BAUD", 0), 0);
    ASSERT_TRUE(writeProfileString(path, "Config", "BAUD", "2"));
    // The garbage is kept byte for byte; because it does not end in a line end, an LF goes before
    // the new section.
    EXPECT_EQ(get(), garbage + "\n[Config]\nBAUD=2\n");
    EXPECT_EQ(readProfileInt(path, "Config", "BAUD", 0), 2);
}

TEST_F(IniFileTest, LineBreaksCannotSmuggleInLines) {
    put("[Config]\nPATH=/data\n");
    // A value holding a line break is refused, so it cannot add a BAUD line; the check at the end
    // shows the file is unchanged.
    EXPECT_FALSE(writeProfileString(path, "Config", "PATH", "/x\nBAUD=6"));
    EXPECT_FALSE(writeProfileString(path, "Config", "PATH", "/x\r"));
    // Keys holding '=', empty keys and section names holding ']' are refused in the same way.
    EXPECT_FALSE(writeProfileString(path, "Config", "A=B", "1"));
    EXPECT_FALSE(writeProfileString(path, "Config", "", "1"));
    EXPECT_FALSE(writeProfileString(path, "Con]fig", "K", "1"));
    EXPECT_EQ(get(), "[Config]\nPATH=/data\n");
}

TEST_F(IniFileTest, RewriteKeepsPermissionsAndFollowsASymlink) {
    const fs::path real = dir / "real.ini";
    { std::ofstream(real) << "[Config]\nK=1\n"; }
    ::chmod(real.c_str(), 0640);
    fs::create_symlink(real, path);

    // The write goes through the link: the link stays a link, and the target gets the new value.
    ASSERT_TRUE(writeProfileString(path, "Config", "K", "2"));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(readProfileString(real.string(), "Config", "K", ""), "2");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The target keeps its 0640 mode after the rewrite.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

TEST_F(IniFileTest, ReadValueKeepsLessThanMaxLenBytesAndWholeCharacters) {
    // CIniFile works on the [Config] section of its file, as the WriteInt test's output shows.
    CIniFile ini(path);
    ASSERT_TRUE(ini.WriteValue("PATH", "/数据/abc")); // "数" and "据" are three bytes each
    std::string out;
    // maxLen counts room for a terminator, so at most maxLen - 1 bytes are kept; "/数据/abc" is
    // 1+3+3+1+3 = 11 bytes and fits in 1024.
    ini.ReadValue("PATH", out, 1024);
    EXPECT_EQ(out, "/数据/abc");
    ini.ReadValue("PATH", out, 6); // room for 5 bytes: "/" and "数" only
    EXPECT_EQ(out, "/数");
    // maxLen 5 leaves room for 4 bytes, which is exactly "/" plus the 3 bytes of "数".
    ini.ReadValue("PATH", out, 5);
    EXPECT_EQ(out, "/数");
    ini.ReadValue("PATH", out, 4); // "数" would be cut: it goes whole
    EXPECT_EQ(out, "/");
    // A missing key clears the output to an empty string.
    ini.ReadValue("MISSING", out, 1024);
    EXPECT_EQ(out, "");
}

TEST_F(IniFileTest, WriteIntIsDecimalText) {
    CIniFile ini(path);
    ASSERT_TRUE(ini.WriteInt("BAUD", -12));
    EXPECT_EQ(get(), "[Config]\nBAUD=-12\n");
    // The negative number reads back through the same section.
    EXPECT_EQ(ini.ReadInt("BAUD", 0), -12);
}

} // namespace
