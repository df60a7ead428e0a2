// The configuration file "../config/Config.ini" and the private-profile layer under it.
//
// The file is a plain INI file as desktop programs have long written it:
//
//   [Config]
//   MODEL=TX610A
//   PROTOCOL=1
//   ...
//
// Section and key names match without regard to case. A write changes only the
// line of its key (or adds one line at the end of the key's section, or a new
// section at the end of the file); comments, blank lines, unknown keys and the
// file's line endings stay as they were. CR, LF and CR LF each end a line. Nothing
// is kept between calls: every read reads the file and every write writes it; the
// window's settings load reads it once for all its keys (ProfileText). Every
// failure is silent: a read yields its fallback, a write reports false. The folder
// of the file is never created.
//
// No configuration this program writes comes near 1 MiB. A larger file is damaged
// (or not ours): it is renamed aside to "<name>.damaged-<local time>", nothing is
// deleted, and the file then counts as missing, as on a first start.
//
// Qt-free; everything runs on the window's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serial/StandardPorts.h"

namespace kinetra {

// ---------------------------------------------------------------------------
// Private-profile functions on any file and section.

// A whole decimal int: an optional sign and digits, surrounding blanks allowed,
// nothing else; nothing when it does not fit an int.
std::optional<int> ParseProfileInt(std::string_view text);

// One reading of a profile file: its text and where its sections and keys are, so
// that several keys are read and written without reading the file again. A write
// goes to the file at once (written whole, then renamed over it) and changes the
// text here only when it succeeded, so the text is always what the file holds.
class ProfileText {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

    // Reads the file; a missing, unreadable or set-aside file reads as empty.
    static ProfileText load(const std::string& path);
    // Renames a regular file larger than kMaxFileBytes aside; true when it did.
    static bool setAsideIfDamaged(const std::string& path);

    // Something (a readable file, or a folder or unreadable file) is at the path.
    bool exists() const { return m_exists; }

    // The first key of that name in the first section of that name, with blanks
    // and one pair of matching quotes removed.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    std::optional<int> intValue(std::string_view section, std::string_view key) const;

    // See writeProfileString.
    bool write(std::string_view section, std::string_view key, std::string_view value);

private:
    struct Span {
        std::size_t begin, end, next; // the line's text [begin, end); the next line starts at next
    };
    struct Section {
        Span header;
        std::string name;
        std::vector<Span> keys; // key lines, in file order
    };

    void index();
    std::string_view lineOf(Span s) const;
    const Section* findSection(std::string_view section) const;
    const Span* findKey(const Section& section, std::string_view key) const;

    std::string m_path;
    bool m_exists = false;
    bool m_readable = false; // false for a folder or a file that could not be read
    std::string m_text;
    std::string m_eol = "\n"; // ending of added lines: CR LF when the file already uses it
    std::vector<Section> m_sections;
};

// The value of key in section, with surrounding blanks and one pair of matching
// quotes removed; fallback when the file, the section or the key is missing.
std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback);

// The value read as a decimal integer (optional sign); fallback when it is missing
// or is not a whole decimal number that fits an int.
int readProfileInt(const std::string& path, std::string_view section, std::string_view key, int fallback);

// Writes key=value into section, creating the file (not its folder) when missing.
// False when the file cannot be read or written, or when the key is empty or
// holds '=', '[' or a line break, or the value holds a line break (it would
// otherwise split into lines of its own).
bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// ---------------------------------------------------------------------------
// The program's configuration file: section "Config".

class CIniFile {
public:
    static constexpr const char* kDefaultPath = "../config/Config.ini";
    static constexpr const char* kSection = "Config";

    explicit CIniFile(std::string path = kDefaultPath);

    // True when a file or a folder exists at m_strPath. A damaged file is set
    // aside first, and then does not.
    bool Exists() const;
    // The file read once, for several keys.
    ProfileText Load() const;

    bool WriteValue(std::string_view key, std::string_view value) const;
    bool WriteInt(std::string_view key, int n) const;

    // The value of key (empty when missing), at most maxLen - 1 bytes, cut back to
    // a whole UTF-8 character.
    void ReadValue(std::string_view key, std::string& out, int maxLen) const;
    std::string ReadValue(std::string_view key) const { // with m_nMaxLen
        std::string out;
        ReadValue(key, out, m_nMaxLen);
        return out;
    }
    int ReadInt(std::string_view key, int fallback) const;
    std::string ReadString(std::string_view key, std::string_view fallback) const;
    // Cuts out to at most maxLen - 1 bytes, back to a whole UTF-8 character.
    static void FitToBuffer(std::string& out, int maxLen);

    std::string m_strPath;
    int m_nMaxLen = 1024;
};

// ---------------------------------------------------------------------------
// Every key of section "Config": its name, what a new file gets and what a
// missing key gives. Text keys whose default is the program's current value
// (MODEL, PATH) have it passed in by the caller.

namespace config {

inline constexpr const char* kLanguage = "LANGUAGE"; // "CH" or "EN"; never in a new file
inline constexpr const char* kModel = "MODEL";       // model name
inline constexpr const char* kProtocol = "PROTOCOL"; // index: 0 Vexa_68, 1 Modbus03, 2 Modbus04
inline constexpr const char* kAddr = "ADDR";         // bus address as typed
inline constexpr const char* kCom = "COM";           // serial device path, e.g. /dev/ttyUSB0
inline constexpr const char* kBaud = "BAUD";         // index into the baud list
inline constexpr const char* kParity = "PARITY";     // index into the parity list N, E, O
inline constexpr const char* kPath = "PATH";         // folder of the data log

inline constexpr const char* kLanguageFallback = "CH";
inline constexpr const char* kLanguageChinese = "CH";
inline constexpr const char* kLanguageEnglish = "EN";

struct IntKey {
    const char* name;
    int newFile;  // written into a new file
    int fallback; // used when an existing file lacks the key or holds no usable index
};
inline constexpr IntKey kProtocolKey{kProtocol, 1, 1};
inline constexpr IntKey kBaudKey{kBaud, 2, 0}; // a new file gets 9600, a file without the key 2400
inline constexpr IntKey kParityKey{kParity, 0, 0};

inline constexpr const char* kAddrNewFile = "0";
inline constexpr const char* kAddrFallback = "";

} // namespace config

// The language at start-up, 0 Chinese or 1 English (g_nLanguage). When a file or
// folder exists at the path, key LANGUAGE decides (default "CH"; at most three
// characters are read and Chinese needs exactly "CH" as the first two); otherwise
// the system language id does: 0x0804 gives Chinese, any other id English.
int chooseLanguage(const CIniFile& ini, unsigned systemLanguageId);

// Stores the operator's language choice ("CH" for 0, "EN" otherwise), but only
// when the file already exists. True when something was written.
bool storeLanguage(const CIniFile& ini, int language);

// The stored serial port as a device path (key COM). A plain number N written by
// an older host names the N-th standard serial port of the device folder dev,
// /dev/ttyS<N-1>; an empty or missing value gives the first, /dev/ttyS0.
std::string readStoredPort(const CIniFile& ini, std::string_view dev = kDeviceRoot);
// The same from the value of key COM.
std::string readStoredPort(std::string_view value, std::string_view dev);

// The writers of the other parts of the program, one per key.
void storeModel(const CIniFile& ini, std::string_view modelName);
void storeProtocol(const CIniFile& ini, int protocolIndex);
void storeAddress(const CIniFile& ini, std::string_view addr);
// The settings of a port that answered its start-up probe: COM, BAUD, PARITY.
void storeLineSettings(const CIniFile& ini, std::string_view devicePath, int baudIndex, int parityIndex);
// A chosen data folder; an empty one is not stored.
void storeDataPath(const CIniFile& ini, std::string_view folder);

// What the window needs to know about its lists to apply the stored settings.
// A count of 0 leaves that index unchecked.
struct SettingLists {
    std::span<const std::string> modelNames; // in list order: TX610A .. TX610D
    int protocolCount = 0;
    int baudCount = 0;
    int parityCount = 0;
};

// The stored settings, as the window applies them to its controls.
struct StoredSettings {
    std::string model;    // g_strModel after loading (the stored name, or the current one)
    int modelIndex = -1;  // entry of the model list named exactly `model`, -1 when none
    int protocol = 1;     // entry of the protocol list, always inside the list
    std::string port;     // COM: device path of the port to look for
    int baud = 0;         // entry of the baud list, always inside the list
    int parity = 0;       // entry of the parity list, always inside the list
    std::string addr;     // m_strAddr: shown in the address box 1014 (may be empty)
    std::string dataPath; // g_strDataPath after loading
};

// Reads the configuration at window initialisation, in this order:
//  1. no file at the path: write a new one with MODEL = currentModel, PROTOCOL 1,
//     ADDR "0", COM /dev/ttyS0, BAUD 2, PARITY 0, PATH = currentDataPath;
//  2. MODEL: a non-empty value replaces currentModel;
//  3. PROTOCOL (fallback 1), written back as the protocol actually selected;
//  4. COM; 5. BAUD (fallback 0) and PARITY (fallback 0);
//  6. ADDR (empty when missing); 7. PATH: a non-empty value replaces currentDataPath;
//  8. the model list entry whose name equals the model exactly.
// A stored index outside its list is taken as missing and gives the fallback.
// Without a config folder nothing is written and the fallbacks apply. The port a
// new file names is the first standard port of the device folder dev.
StoredSettings loadSettings(const CIniFile& ini, const SettingLists& lists, std::string_view currentModel,
                            std::string_view currentDataPath, std::string_view dev = kDeviceRoot);

} // namespace kinetra
