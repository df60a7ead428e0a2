// The keys of section "Config": first start, stored settings, language and port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/IniFile.h"

namespace fs = std::filesystem;
using namespace kinetra;

namespace {

// modelIndex is the position of the stored name in this list, so TX610C gives 2 and TX610D gives
// 3.
const std::array<std::string, 4> kModels = {"TX610A", "TX610B", "TX610C", "TX610D"};
// The three numbers bound the protocol, baud and parity indexes. The tests accept up to 2, 6 and
// 2, and replace 3, 7 and 3 with the fallbacks.
const SettingLists kLists{kModels, 3, 7, 3};
constexpr const char* kModel = "TX610A";
// The fallback data folder, which is also the PATH a first start writes.
constexpr const char* kDataPath = "/home/op/kinetra/data";

// Each test gets its own temporary root with an empty config folder. ini points at
// config/Config.ini, which exists only once a test or the code under test writes it.
class ConfigSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kinetra-cfg-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of tmpl in place, so root below takes the created
        // directory's name. A null result fails the test before anything runs.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        fs::create_directory(root / "config");
        ini = CIniFile((root / "config" / "Config.ini").string());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form keeps teardown from throwing if removal fails.
        fs::remove_all(root, ec);
    }
    void put(const std::string& text) {
        // Opening in binary, truncating mode means CR LF endings and zero bytes reach the file
        // exactly as given, and earlier contents are gone.
        std::ofstream out(ini.m_strPath, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string get() const {
        std::ifstream in(ini.m_strPath, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    StoredSettings load() { return loadSettings(ini, kLists, kModel, kDataPath); }

    fs::path root;
    CIniFile ini;
};

TEST(CIniFileDefaults, PathAndBufferLength) {
    const CIniFile ini;
    EXPECT_EQ(ini.m_strPath, "../config/Config.ini");
    EXPECT_EQ(ini.m_nMaxLen, 1024);
}

// With no file, loadSettings creates one with the keys in this order and the new-file values
// BAUD=2 and ADDR=0. These differ from the fallbacks used when an existing file lacks the keys.
TEST_F(ConfigSettingsTest, FirstStartWritesTheNewFileInOrderAndSelectsItsDefaults) {
    const StoredSettings s = load();
    EXPECT_EQ(get(), std::string("[Config]\n"
                                 "MODEL=TX610A\n"
                                 "PROTOCOL=1\n"
                                 "ADDR=0\n"
                                 "COM=/dev/ttyS0\n"
                                 "BAUD=2\n"
                                 "PARITY=0\n"
                                 "PATH=") +
                         kDataPath + "\n");
    EXPECT_EQ(s.model, "TX610A");
    EXPECT_EQ(s.modelIndex, 0);
    EXPECT_EQ(s.protocol, 1); // Modbus03
    EXPECT_EQ(s.baud, 2);     // 9600
    EXPECT_EQ(s.parity, 0);   // N
    EXPECT_EQ(s.addr, "0");
    EXPECT_EQ(s.port, "/dev/ttyS0");
    EXPECT_EQ(s.dataPath, kDataPath);

    // A second start reads the same file and leaves it as it was.
    const std::string first = get();
    const StoredSettings again = load();
    EXPECT_EQ(get(), first);
    EXPECT_EQ(again.baud, 2);
}

// Missing keys in an existing file come from the fallbacks (baud index 0, empty address), not from
// the first-start values.
TEST_F(ConfigSettingsTest, ExistingFileWithoutKeysUsesTheFallbacks) {
    put("[Config]\nMODEL=TX610C\n");
    const StoredSettings s = load();
    EXPECT_EQ(s.baud, 0); // 2400, not the 9600 of a new file
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.addr, ""); // the address box shows nothing
    EXPECT_EQ(s.port, "/dev/ttyS0");
    EXPECT_EQ(s.dataPath, kDataPath);
    EXPECT_EQ(s.model, "TX610C");
    EXPECT_EQ(s.modelIndex, 2);
    // The selected protocol is stored back; nothing else is added.
    EXPECT_EQ(get(), "[Config]\nMODEL=TX610C\nPROTOCOL=1\n");
}

// Section and key names match without regard to case, and CR LF line ends are read, while values
// keep their case.
TEST_F(ConfigSettingsTest, StoredValuesAreTakenAsTheyStand) {
    put("[config]\r\n"
        "model=TX610D\r\n"
        "Protocol=2\r\n"
        "ADDR=\r\n"
        "COM=/dev/ttyUSB1\r\n"
        "BAUD=6\r\n"
        "PARITY=2\r\n"
        "PATH=/mnt/log\r\n");
    const StoredSettings s = load();
    EXPECT_EQ(s.model, "TX610D");
    EXPECT_EQ(s.modelIndex, 3);
    EXPECT_EQ(s.protocol, 2);
    EXPECT_EQ(s.addr, ""); // present but empty
    EXPECT_EQ(s.port, "/dev/ttyUSB1");
    EXPECT_EQ(s.baud, 6);
    EXPECT_EQ(s.parity, 2);
    EXPECT_EQ(s.dataPath, "/mnt/log");
}

TEST_F(ConfigSettingsTest, UnknownModelIsKeptButSelectsNoEntry) {
    put("[Config]\nMODEL=tx610c\n"); // names compare exactly
    const StoredSettings s = load();
    EXPECT_EQ(s.model, "tx610c");
    EXPECT_EQ(s.modelIndex, -1);
}

// Each field is an index into its list. Values outside 0..2, 0..6 and 0..2, negative values, or
// values that are not numbers at all (the "9600" and "E" rows) fall back to protocol 1, baud 0 and
// parity 0. The protocol finally chosen is written back, which is checked with a -9 default that
// would show a missing key.
TEST_F(ConfigSettingsTest, IndexOutsideItsListGivesTheFallback) {
    struct Case {
        const char* protocol;
        const char* baud;
        const char* parity;
        int expectProtocol, expectBaud, expectParity;
    };
    const Case cases[] = {
        {"3", "7", "3", 1, 0, 0},
        {"-1", "-1", "-1", 1, 0, 0},
        {"x", "9600", "E", 1, 0, 0},
        {"0", "5", "1", 0, 5, 1},
    };
    for (const Case& c : cases) {
        // put truncates, so each case starts from a file holding only its own three keys.
        put(std::string("[Config]\nPROTOCOL=") + c.protocol + "\nBAUD=" + c.baud + "\nPARITY=" + c.parity +
            "\n");
        const StoredSettings s = load();
        EXPECT_EQ(s.protocol, c.expectProtocol) << c.protocol;
        EXPECT_EQ(s.baud, c.expectBaud) << c.baud;
        EXPECT_EQ(s.parity, c.expectParity) << c.parity;
        EXPECT_EQ(ini.ReadInt("PROTOCOL", -9), c.expectProtocol) << "written back";
    }
}

// With ini pointed into a folder that does not exist, loadSettings creates neither the folder nor
// the file, and reports the fallbacks, including kModel at index 0.
TEST_F(ConfigSettingsTest, NoConfigFolderWritesNothingAndFallsBack) {
    ini = CIniFile((root / "absent" / "Config.ini").string());
    const StoredSettings s = load();
    EXPECT_FALSE(fs::exists(root / "absent"));
    EXPECT_EQ(s.model, kModel);
    EXPECT_EQ(s.modelIndex, 0);
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.baud, 0); // 2400: the new file's 9600 was never written
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.addr, "");
    EXPECT_EQ(s.port, "/dev/ttyS0");
    EXPECT_EQ(s.dataPath, kDataPath);
}

TEST_F(ConfigSettingsTest, GarbageFileFallsBack) {
    // The length is given explicitly so that the embedded zero byte and the bytes after it are
    // written.
    put(std::string("\x7f\x45\x4c\x46\x00\x01[Config\n=\n\xff", 14));
    const StoredSettings s = load();
    EXPECT_EQ(s.model, kModel);
    EXPECT_EQ(s.protocol, 1);
    EXPECT_EQ(s.baud, 0);
    EXPECT_EQ(s.addr, "");
    EXPECT_EQ(s.dataPath, kDataPath);
}

// Keys followed by kMaxFileBytes zero bytes exceed the size limit, so the file is treated like no
// file at all. The language comes from the system id and the first-start values are written, while
// the old bytes end up in one other file in the config folder with the same size.
TEST_F(ConfigSettingsTest, DamagedFileStartsLikeAFirstStartAndIsKeptAside) {
    const std::string damaged =
        "[Config]\nLANGUAGE=EN\nBAUD=5\n" + std::string(ProfileText::kMaxFileBytes, '\0');
    put(damaged);
    EXPECT_EQ(chooseLanguage(ini, 0x0804), 0); // the system's language, as with no file
    const StoredSettings s = load();
    EXPECT_EQ(s.baud, 2); // the new file's 9600
    EXPECT_EQ(s.addr, "0");
    EXPECT_EQ(get().rfind("[Config]\nMODEL=TX610A\nPROTOCOL=1\n", 0), 0u);
    // Counts every file in the config folder other than the new Config.ini; exactly one, holding
    // the damaged bytes, must remain.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(root / "config")) {
        if (e.path().filename() == "Config.ini") continue;
        ++aside;
        EXPECT_EQ(e.file_size(), damaged.size());
    }
    EXPECT_EQ(aside, 1);
}

// With a file, only an exact "CH" in the first two characters of LANGUAGE gives 0, and a missing
// key counts as "CH"; anything else, an empty value included, gives 1. With no file, 0x0804 gives
// 0 and the other ids shown give 1.
TEST_F(ConfigSettingsTest, LanguageFollowsTheFileOrElseTheSystem) {
    struct Case {
        const char* file; // nullptr: no file
        unsigned systemId;
        int expected;
    };
    const Case cases[] = {
        {"[Config]\nLANGUAGE=CH\n", 0x0409, 0},
        {"[Config]\nLANGUAGE=EN\n", 0x0804, 1},
        {"[Config]\nLANGUAGE=ch\n", 0x0804, 1},  // exact case only
        {"[Config]\nLANGUAGE=CHX\n", 0x0409, 0}, // the first two decide
        {"[Config]\nLANGUAGE=XCH\n", 0x0804, 1},
        {"[Config]\nLANGUAGE=\n", 0x0804, 1},    // present but empty
        {"[Config]\nMODEL=TX610A\n", 0x0409, 0}, // missing key: "CH"
        {nullptr, 0x0804, 0},
        {nullptr, 0x0404, 1},
        {nullptr, 0x0409, 1},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        // Removing the file first makes the nullptr rows really see no file; the error_code
        // absorbs the case where none exists.
        fs::remove(ini.m_strPath, ec);
        if (c.file) put(c.file);
        EXPECT_EQ(chooseLanguage(ini, c.systemId), c.expected) << (c.file ? c.file : "no file") << c.systemId;
    }
}

// storeLanguage returns false and creates nothing when the file is absent. In an existing file it
// appends LANGUAGE once, later stores overwrite that line, and 0 is written as CH.
TEST_F(ConfigSettingsTest, LanguageIsStoredOnlyIntoAnExistingFile) {
    EXPECT_FALSE(storeLanguage(ini, 1));
    EXPECT_FALSE(fs::exists(ini.m_strPath));

    put("[Config]\nMODEL=TX610A\n");
    EXPECT_TRUE(storeLanguage(ini, 1));
    EXPECT_EQ(chooseLanguage(ini, 0x0804), 1);
    EXPECT_TRUE(storeLanguage(ini, 0));
    EXPECT_EQ(get(), "[Config]\nMODEL=TX610A\nLANGUAGE=CH\n");
}

// Bare numbers name standard ports counted from 1, so "3" is ttyS2. Empty, missing, "0" and "1"
// all give ttyS0, and a stored path is returned unchanged.
TEST_F(ConfigSettingsTest, StoredPortIsADevicePath) {
    struct Case {
        const char* stored; // nullptr: no key
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/dev/ttyS0"},      {"", "/dev/ttyS0"},  {"1", "/dev/ttyS0"},
        {"3", "/dev/ttyS2"},          {"0", "/dev/ttyS0"}, {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"/dev/pts/4", "/dev/pts/4"},
    };
    for (const Case& c : cases) {
        put(c.stored ? std::string("[Config]\nCOM=") + c.stored + "\n" : "[Config]\n");
        EXPECT_EQ(readStoredPort(ini), c.expected) << (c.stored ? c.stored : "no key");
    }
    // The standard ports of another device folder (a test's own tree).
    put("[Config]\nCOM=3\n");
    // The second argument replaces the /dev folder in the standard port names.
    EXPECT_EQ(readStoredPort(ini, "/tmp/t/dev"), "/tmp/t/dev/ttyS2");
    put("[Config]\n");
    EXPECT_EQ(readStoredPort(ini, "/tmp/t/dev"), "/tmp/t/dev/ttyS0");
}

// Writers replace an existing key in place (MODEL stays first) and append new keys in call order.
// An empty data folder leaves PATH untouched, and a later non-empty one replaces it.
TEST_F(ConfigSettingsTest, WritersStoreTheirKeys) {
    put("[Config]\nMODEL=TX610A\nPATH=/old\n");
    storeModel(ini, "TX610B");
    storeProtocol(ini, 0);
    storeAddress(ini, "12");
    storeLineSettings(ini, "/dev/ttyACM0", 5, 1);
    storeDataPath(ini, ""); // an empty folder is not stored
    EXPECT_EQ(get(),
              "[Config]\nMODEL=TX610B\nPATH=/old\nPROTOCOL=0\nADDR=12\nCOM=/dev/ttyACM0\nBAUD=5\nPARITY=1\n");
    storeDataPath(ini, "/new");
    EXPECT_EQ(ini.ReadValue("PATH"), "/new");
}

} // namespace
