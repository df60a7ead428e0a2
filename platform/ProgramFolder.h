// The program folder on Windows, where kinetra.exe finds ../config, ../data and
// ../picture from its working directory bin/, as on Linux:
//   - a portable folder (the zip): bin/ beside config/, data/ and picture/, used
//     where it lies;
//   - installed under Program Files (setup.exe), where nothing may be written: the
//     user's own folder %LOCALAPPDATA%\Kinetra with bin/ (the working directory),
//     config/ (the skin copied from the installation at the first start), data/ and
//     picture/, as the Debian package's launcher makes under ~/.local/share.
// Qt-free.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kinetra {

struct ProgramFolder {
    std::filesystem::path root;      // holds bin/, config/, data/, picture/
    std::filesystem::path installed; // the folder holding the program's bin/
    bool perUser = false;            // root is the user's own folder, not the installation
    std::filesystem::path workingDirectory() const { return root / "bin"; }
};

// Where a program in programDir (its bin/ folder) keeps its folders: per user under
// localAppData\Kinetra when programDir lies in one of programFilesDirs (compared
// without regard to case, as Windows names them), else the folder above programDir.
ProgramFolder PlanProgramFolder(const std::filesystem::path& programDir,
                                const std::vector<std::filesystem::path>& programFilesDirs,
                                const std::filesystem::path& localAppData);

// Makes the per-user folders with the default skin (a missing skin is no error:
// the window shows unskinned) and enters bin/. False, with nothing entered, when a
// folder cannot be made or entered.
bool EnterProgramFolder(const ProgramFolder& folder);

// The plan for this process: its executable's folder, the Program Files folders
// and the local application data folder of the user.
ProgramFolder ProgramFolderOfThisProcess();

} // namespace kinetra
