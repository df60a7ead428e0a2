// Where kinetra.exe keeps its folders on Windows: portable where it lies, per user
// when installed under Program Files.
#include "platform/ProgramFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kinetra {
namespace {

namespace fs = std::filesystem;

// Each row checks that a program folder under a listed Program Files folder plans a per-user root
// of the local application data folder plus Kinetra, while any other folder's root is the parent
// of its bin folder; both kinds work from root/bin.
TEST(ProgramFolderPlan, PortableWhereItLiesPerUserUnderProgramFiles) {
    const std::vector<fs::path> programFiles = {"C:\\Program Files", "C:\\Program Files (x86)"};
    const fs::path appData = "C:\\users\\op\\AppData\\Local";
    struct Row {
        const char* programDir;
        bool perUser;
        const char* root;
    };
    // The third row differs from the listed Program Files (x86) only in case yet is per-user, so
    // the match ignores case; the last row shows a shared name prefix is not enough.
    const Row rows[] = {
        {"D:\\Tools\\Kinetra\\bin", false, "D:\\Tools\\Kinetra"},
        {"C:\\Program Files\\Kinetra\\bin", true, "C:\\users\\op\\AppData\\Local\\Kinetra"},
        {"c:\\PROGRAM FILES (X86)\\Kinetra\\bin", true, "C:\\users\\op\\AppData\\Local\\Kinetra"},
        // A folder whose name only begins like Program Files is not under it.
        {"C:\\Program Files Portable\\Kinetra\\bin", false, "C:\\Program Files Portable\\Kinetra"},
    };
    for (const Row& r : rows) {
        const ProgramFolder f = PlanProgramFolder(r.programDir, programFiles, appData);
        EXPECT_EQ(f.perUser, r.perUser) << r.programDir;
        EXPECT_EQ(f.root, fs::path(r.root)) << r.programDir;
        EXPECT_EQ(f.workingDirectory(), fs::path(r.root) / "bin") << r.programDir;
    }
    // Without a local application data folder the installation is used as it is.
    EXPECT_FALSE(PlanProgramFolder("C:\\Program Files\\Kinetra\\bin", programFiles, {}).perUser);
}

// Works in a scratch tree under the temporary folder, named with the run's random seed; the
// current directory is saved because EnterProgramFolder changes it.
class ProgramFolderOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        m_before = fs::current_path();
        m_base = fs::temp_directory_path() /
                 ("kinetra-folder-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        // Clears anything left from an earlier run that used the same seed.
        fs::remove_all(m_base);
        fs::create_directories(m_base / "Program Files" / "Kinetra" / "bin");
        fs::create_directories(m_base / "Program Files" / "Kinetra" / "config");
        // The installed skin with the text "skin", which the per-user folder is expected to
        // receive.
        std::ofstream(m_base / "Program Files" / "Kinetra" / "config" / "KNT.smf") << "skin";
    }
    // The old current directory is restored first, so the scratch tree is not the working
    // directory while it is removed.
    void TearDown() override {
        fs::current_path(m_before);
        fs::remove_all(m_base);
    }
    fs::path m_before, m_base;
};

TEST_F(ProgramFolderOnDisk, TheUsersFolderIsMadeWithTheSkinAndKeptAfterwards) {
    // Only the scratch Program Files is listed, so this bin folder counts as installed.
    const ProgramFolder f = PlanProgramFolder(m_base / "Program Files" / "Kinetra" / "bin",
                                              {m_base / "Program Files"}, m_base / "Local");
    ASSERT_TRUE(f.perUser);
    // The first entry makes Local/Kinetra with bin, config, data and picture and copies the skin
    // there.
    ASSERT_TRUE(EnterProgramFolder(f));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), m_base / "Local" / "Kinetra" / "bin"));
    for (const char* sub : {"config", "data", "picture"})
        EXPECT_TRUE(fs::is_directory(m_base / "Local" / "Kinetra" / sub)) << sub;
    EXPECT_TRUE(fs::exists(m_base / "Local" / "Kinetra" / "config" / "KNT.smf"));

    // The user's own skin and settings stay at the next start.
    std::ofstream(m_base / "Local" / "Kinetra" / "config" / "KNT.smf") << "mine";
    std::ofstream(m_base / "Local" / "Kinetra" / "config" / "Config.ini") << "[Config]\n";
    // A second entry after the user's edits must leave existing files alone: "mine" survives and
    // Config.ini stays.
    ASSERT_TRUE(EnterProgramFolder(f));
    std::ifstream skin(m_base / "Local" / "Kinetra" / "config" / "KNT.smf");
    std::string text;
    skin >> text;
    EXPECT_EQ(text, "mine");
    EXPECT_TRUE(fs::exists(m_base / "Local" / "Kinetra" / "config" / "Config.ini"));
}

TEST_F(ProgramFolderOnDisk, APortableFolderIsEnteredAsItIsAndAMissingOneIsRefused) {
    fs::create_directories(m_base / "Portable" / "bin");
    const ProgramFolder portable =
        PlanProgramFolder(m_base / "Portable" / "bin", {m_base / "Program Files"}, m_base / "Local");
    ASSERT_FALSE(portable.perUser);
    ASSERT_TRUE(EnterProgramFolder(portable));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), m_base / "Portable" / "bin"));
    // Entering a portable folder creates nothing in the local application data folder.
    EXPECT_FALSE(fs::exists(m_base / "Local"));

    // No Program Files folders are listed, so this plan is portable, but its folder does not
    // exist: entry fails and the current directory stays where it was.
    const ProgramFolder gone = PlanProgramFolder(m_base / "Gone" / "bin", {}, m_base / "Local");
    EXPECT_FALSE(EnterProgramFolder(gone));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), m_base / "Portable" / "bin"));
}

} // namespace
} // namespace kinetra
