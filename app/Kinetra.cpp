/*
 * Holds the process-wide language, picture and text values with their start-up defaults, and maps
 * the system locale to a resource language id. CKinetraApp starts the skin, picks the language
 * from the config file or the system, then runs the main window modally.
 */
#include "app/Kinetra.h"

#include "app/KinetraDlg.h"
#include "platform/IniFile.h"
#include "platform/Skin.h"
#include "res/StringTable.h"

#include <QLocale>

int g_nLanguage = 0;
int g_nBackgroundBitmap = kinetra::kBackgroundChinese;
unsigned g_nResourceLanguage = kinetra::kLangIdChinese;

std::array<std::string, 5> g_strRowNamesEn{"Value(g)", "Max(g)", "Min(g)", "Vpp(g)", "Fre(Hz)"};
std::array<std::string, 5> g_strRowNamesCn{"数值(g)", "最大值(g)", "最小值(g)", "峰峰值(g)", "频率(Hz)"};
std::array<std::string, 5> g_strRowNamesVelEn{"Value(g)", "Vel(m/s)", "Disp(m)", "Vpp(g)", "Fre(Hz)"};
std::array<std::string, 5> g_strRowNamesVelCn{"数值(g)", "速度(m/s)", "位移(m)", "峰峰值(g)", "频率(Hz)"};
std::array<std::string, 4> g_strModelNames{"TX610A", "TX610B", "TX610C", "TX610D"};
std::string g_strModel = "TX610A";
std::string g_strDataFile;
std::string g_strDataPath;
std::string g_strAnswerOutput = "Answer-output";
std::string g_strAutoOutput = "Auto-output";
std::string g_strPortOpenFailed;

namespace kinetra {

unsigned languageIdOf(const QLocale& locale) {
    // Only Chinese as used in China counts as Chinese; Chinese in any other territory gives the
    // English id.
    return locale.language() == QLocale::Chinese && locale.territory() == QLocale::China ? kLangIdChinese
                                                                                         : kLangIdEnglish;
}

unsigned systemDefaultLanguageId() {
    return languageIdOf(QLocale::system());
}

void setStartupLanguage(int language) {
    // Any value other than Chinese, including an out-of-range one, selects English for all three
    // globals.
    const bool chinese = language == static_cast<int>(Language::Chinese);
    g_nLanguage = chinese ? 0 : 1;
    g_nBackgroundBitmap = chinese ? kBackgroundChinese : kBackgroundEnglish;
    g_nResourceLanguage = chinese ? kLangIdChinese : kLangIdEnglish;
}

Language resourceLanguage() {
    return g_nResourceLanguage == kLangIdChinese ? Language::Chinese : Language::English;
}

QString loadResString(int id) {
    const char* text = loadString(id, resourceLanguage());
    return text == nullptr ? QString() : QString::fromUtf8(text);
}

} // namespace kinetra

void CKinetraApp::StartUp(unsigned systemLanguageId) {
    using namespace kinetra;
    SkinInitialize(kSkinAppName); // a failed start only leaves the window unskinned
    SkinLoadFile(kSkinFile);
    // The standard controls need no registration here.
    setStartupLanguage(chooseLanguage(CIniFile(), systemLanguageId));
}

bool CKinetraApp::InitInstance(unsigned systemLanguageId) {
    StartUp(systemLanguageId);

    // m_pMainWnd points at this stack window only while DoModal runs and is cleared before the
    // window is destroyed.
    CKinetraDlg dlg(nullptr, nullptr, m_portRoots);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}

int CKinetraApp::ExitInstance() {
    kinetra::SkinRelease();
    return 0;
}
