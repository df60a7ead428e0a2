// The application: start-up, language, skin and shut-down, and the process-wide
// values that exist before the main window.
#pragma once

#include <QString>

#include <array>
#include <string>

#include "res/Language.h"
#include "serial/PortDiscovery.h"

class QLocale;
class CKinetraDlg;

// 0 Chinese, 1 English. Set at start-up; the language radios change it at once
// (texts rebuilt later follow it), the window's resources keep the start-up language.
extern int g_nLanguage;
// Background picture of the main window: 190 Chinese, 192 English.
extern int g_nBackgroundBitmap;
// Language id of the resources chosen at start-up: 0x0804 Chinese, 0x0409 English.
extern unsigned g_nResourceLanguage;

// Row captions of the value table (acceleration models, then velocity models).
extern std::array<std::string, 5> g_strRowNamesEn;
extern std::array<std::string, 5> g_strRowNamesCn;
extern std::array<std::string, 5> g_strRowNamesVelEn;
extern std::array<std::string, 5> g_strRowNamesVelCn;
// Entries of the model list, in list order, and the selected model's name.
extern std::array<std::string, 4> g_strModelNames;
extern std::string g_strModel;
extern std::string g_strDataFile; // full name of the current data file
extern std::string g_strDataPath; // data folder
extern std::string g_strAnswerOutput;
extern std::string g_strAutoOutput;
extern std::string g_strPortOpenFailed;

namespace kinetra {

inline constexpr unsigned kLangIdChinese = 0x0804; // Chinese (PRC)
inline constexpr unsigned kLangIdEnglish = 0x0409; // English (US)
inline constexpr int kBackgroundChinese = 190;
inline constexpr int kBackgroundEnglish = 192;
inline constexpr const char* kSkinFile = "../config/KNT.smf";
inline constexpr const char* kSkinAppName = "SCRIBBLE";

// The system's default language id for a locale: 0x0804 for Chinese as used in
// China, 0x0409 for any other.
unsigned languageIdOf(const QLocale& locale);
unsigned systemDefaultLanguageId();

// Sets g_nLanguage, g_nBackgroundBitmap and g_nResourceLanguage for language
// (0 Chinese, 1 English).
void setStartupLanguage(int language);

// The language of the resources chosen at start-up.
Language resourceLanguage();

// String id of the string table in the resource language; empty when the table
// has no such string.
QString loadResString(int id);

} // namespace kinetra

class CKinetraApp {
public:
    // Starts the skin, chooses the language from "../config/Config.ini" or else
    // from systemLanguageId, and runs the main window modally. Returns false: no
    // application message loop runs afterwards.
    bool InitInstance(unsigned systemLanguageId = kinetra::systemDefaultLanguageId());
    // The steps of InitInstance before the main window: skin and language.
    void StartUp(unsigned systemLanguageId);
    // Shuts the skin down; the process's exit code.
    int ExitInstance();

    CKinetraDlg* m_pMainWnd = nullptr; // while the main window runs
    kinetra::PortRoots m_portRoots;    // where the main window lists its serial ports
};
