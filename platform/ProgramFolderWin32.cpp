/*
 * Decides on Windows which folder the program runs from, and prepares it. PlanProgramFolder
 * compares the executable's folder, case-folded, with the Program Files folders and picks either a
 * per-user root under local application data or the folder above bin. EnterProgramFolder then
 * creates the per-user subfolders, copies the skin once and changes the working directory to bin.
 * ProgramFolderOfThisProcess gathers these inputs from the running process and the shell's known
 * folders.
 */
#include "platform/ProgramFolder.h"

#include <algorithm>
#include <cwctype>
#include <system_error>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// Below windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

namespace kinetra {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kUserFolderName[] = L"Kinetra";
constexpr wchar_t kSkinFile[] = L"KNT.smf";

// Turns separators into backslashes, lower-cases each character and strips trailing backslashes,
// so "C:/Program Files/" and "c:\program files" fold to the same text.
std::wstring Folded(const fs::path& p) {
    std::wstring s = p.lexically_normal().wstring();
    std::replace(s.begin(), s.end(), L'/', L'\\');
    std::transform(s.begin(), s.end(), s.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    while (!s.empty() && s.back() == L'\\')
        s.pop_back();
    return s;
}

// True only for a strict descendant: the folded outer must be a prefix followed by a backslash, so
// "c:\program files (x86)\k" is not within "c:\program files", and an empty outer matches nothing.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
    const std::wstring i = Folded(inner), o = Folded(outer);
    return !o.empty() && i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == L'\\';
}

fs::path KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    fs::path result;
    // When the call fails, result stays empty; the buffer is freed either way.
    if (::SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) result = path;
    ::CoTaskMemFree(path);
    return result;
}

} // namespace

ProgramFolder PlanProgramFolder(const fs::path& programDir, const std::vector<fs::path>& programFilesDirs,
                                const fs::path& localAppData) {
    ProgramFolder f;
    f.installed = programDir.lexically_normal().parent_path();
    // A path with no parent of its own, such as a drive root, keeps programDir itself as the
    // installation folder.
    if (f.installed.empty() || f.installed == programDir.lexically_normal()) f.installed = programDir;
    const bool underProgramFiles = std::any_of(programFilesDirs.begin(), programFilesDirs.end(),
                                               [&](const fs::path& p) { return IsWithin(programDir, p); });
    // Without a local application data folder, an installation under Program Files still runs from
    // the installation.
    if (underProgramFiles && !localAppData.empty()) {
        f.root = localAppData / kUserFolderName;
        f.perUser = true;
    } else {
        f.root = f.installed;
    }
    return f;
}

bool EnterProgramFolder(const ProgramFolder& folder) {
    std::error_code ec;
    if (folder.perUser) {
        for (const char* sub : {"bin", "config", "data", "picture"}) {
            fs::create_directories(folder.root / sub, ec);
            if (ec) return false;
        }
        const fs::path skin = folder.root / "config" / kSkinFile;
        // Copied only when missing, so a skin already in the user's folder is kept. The error_code
        // of a failed copy is overwritten by current_path below, so it does not fail the call.
        if (!fs::exists(skin, ec)) fs::copy_file(folder.installed / "config" / kSkinFile, skin, ec);
    }
    fs::current_path(folder.workingDirectory(), ec);
    return !ec;
}

ProgramFolder ProgramFolderOfThisProcess() {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileNameW returns the full buffer size when it truncates, so the buffer doubles
        // until the length fits below that size.
        const DWORD n = ::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    std::vector<fs::path> programFiles;
    // The shell may know neither folder; an empty path is left out so that it matches nothing.
    for (REFKNOWNFOLDERID id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
        fs::path p = KnownFolder(id);
        if (!p.empty()) programFiles.push_back(std::move(p));
    }
    return PlanProgramFolder(fs::path(exe).parent_path(), programFiles, KnownFolder(FOLDERID_LocalAppData));
}

} // namespace kinetra
