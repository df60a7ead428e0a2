/*
 * Reads and writes key=value settings in INI-style text files, matching section and key names
 * without regard to ASCII case. Each call reads and parses the whole file into lines that keep
 * their own endings; a lookup takes the first section of that name, then the first key in it, and
 * strips one pair of matching quotes. A write changes or adds a single line, renders the rest byte
 * for byte, and swaps the file in through a sibling temporary file. CIniFile binds a path to the
 * fixed section kSection, and the functions at the end turn its stored values into start-up
 * settings, checking stored list indices against list sizes.
 */
#include "app/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

namespace kinetra {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kBlanks = " \t";

// Only spaces and tabs count as blanks; an all-blank input gives an empty view, and the result
// points into s, so s must outlive it.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kBlanks);
    return s.substr(first, last - first + 1);
}

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only, so "Config" matches "CONFIG" while the bytes of non-ASCII names must
// match exactly.
bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool hasLineBreak(std::string_view s) {
    // The length 3 is needed so that the view holds the NUL byte; a view built from the bare
    // literal would stop at it.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The whole file, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> readWhole(const std::string& path) {
    std::error_code ec;
    // With an error_code, a failing check counts as unreadable instead of throwing.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(buf).str();
}

// The file as lines. Each line keeps its own ending ("\r\n", "\n" or none for an
// unterminated last line), so lines that are not touched are written back unchanged.
struct Line {
    std::string text;
    std::string eol;
};

struct Document {
    bool bom = false;
    std::vector<Line> lines;
    std::string eol = "\n"; // ending of added lines: CR LF when the file already uses it
};

Document parse(std::string_view content) {
    Document doc;
    // A leading byte order mark is remembered and removed before the lines are split; render
    // writes it back.
    if (content.substr(0, kBom.size()) == kBom) {
        doc.bom = true;
        content.remove_prefix(kBom.size());
    }
    // One CR LF anywhere in the file makes every added line end in CR LF.
    if (content.find("\r\n") != std::string_view::npos) doc.eol = "\r\n";
    // "a\nb" gives two lines, the second with an empty ending; "a\n" gives one line, not a
    // trailing empty one.
    while (!content.empty()) {
        const auto nl = content.find('\n');
        Line line;
        if (nl == std::string_view::npos) {
            line.text = content;
            content = {};
        } else {
            line.text = content.substr(0, nl);
            line.eol = "\n";
            // Only a CR directly before the LF is taken into the ending; a lone CR stays in the
            // text.
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
                line.eol = "\r\n";
            }
            content.remove_prefix(nl + 1);
        }
        doc.lines.push_back(std::move(line));
    }
    return doc;
}

// Exact inverse of parse: parse followed by render reproduces the input bytes, so untouched lines
// keep their spacing, comments and endings.
std::string render(const Document& doc) {
    std::string out;
    if (doc.bom) out += kBom;
    for (const Line& line : doc.lines) {
        out += line.text;
        out += line.eol;
    }
    return out;
}

// "[name]" gives name; anything else nothing.
std::optional<std::string_view> sectionName(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || t.front() != '[') return std::nullopt;
    const auto close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Text after the ']' is ignored: "[ Main ] ; note" gives "Main", and "[]" gives an empty name.
    return trim(t.substr(1, close - 1));
}

struct KeyLine {
    std::string_view key;
    std::string_view value;
};

// "key=value" gives both, trimmed; comments (';') and lines without '=' give nothing.
std::optional<KeyLine> keyLine(std::string_view text) {
    const std::string_view t = trim(text);
    // A line starting with '[' that is not a valid header is neither a key nor a section boundary.
    if (t.empty() || t.front() == ';' || t.front() == '[') return std::nullopt;
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // The value runs from the first '=', so "a=b=c" gives key "a" and value "b=c".
    return KeyLine{trim(t.substr(0, eq)), trim(t.substr(eq + 1))};
}

// Lines [begin, end) of the first section with this name; nothing when absent.
struct SectionRange {
    // header is the index of the section's header line; end is the next header of any name, or the
    // line count.
    std::size_t header, end;
};
// Only the first section with a matching name is searched; keys in a later section of the same
// name are never found.
std::optional<SectionRange> findSection(const Document& doc, std::string_view section) {
    for (std::size_t i = 0; i < doc.lines.size(); ++i) {
        const auto name = sectionName(doc.lines[i].text);
        if (!name || !sameName(*name, section)) continue;
        std::size_t end = i + 1;
        while (end < doc.lines.size() && !sectionName(doc.lines[end].text))
            ++end;
        return SectionRange{i, end};
    }
    return std::nullopt;
}

std::optional<std::size_t> findKey(const Document& doc, SectionRange range, std::string_view key) {
    // The first matching key wins; later duplicates in the section are ignored by reads and
    // writes.
    for (std::size_t i = range.header + 1; i < range.end; ++i) {
        const auto kv = keyLine(doc.lines[i].text);
        if (kv && sameName(kv->key, key)) return i;
    }
    return std::nullopt;
}

std::string unquote(std::string_view v) {
    // Quotes are removed only when both ends hold the same quote and there are at least two
    // characters, so a lone '"' stays.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

std::optional<std::string> lookup(const std::string& path, std::string_view section, std::string_view key) {
    const auto content = readWhole(path);
    if (!content) return std::nullopt;
    const Document doc = parse(*content);
    const auto range = findSection(doc, section);
    if (!range) return std::nullopt;
    const auto at = findKey(doc, *range, key);
    if (!at) return std::nullopt;
    // keyLine cannot fail here, because findKey returned only lines it accepted.
    return unquote(keyLine(doc.lines[*at].text)->value);
}

bool writeAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    return static_cast<bool>(out);
}

// Replaces the file's contents so that a crash half-way never leaves a cut-off
// file: a sibling temporary file takes the new text and is renamed over the old
// one, keeping its permissions. Where no file can be made beside it, the file is
// rewritten in place.
bool replaceContents(const std::string& path, const std::string& bytes, bool existed) {
    std::error_code ec;
    std::string target = path;
    // A link is resolved so that the rename replaces the file it points to and the link itself
    // stays.
    if (existed && fs::is_symlink(path, ec)) {
        const fs::path resolved = fs::canonical(path, ec);
        if (ec) return false;
        target = resolved.string();
    }
    // mkstemp replaces the trailing XXXXXX in place, which needs the writable buffer of tmp.
    std::string tmp = target + ".XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    // When no temporary file can be made next to the target, the target is truncated and rewritten
    // directly.
    if (fd < 0) return writeAll(target, bytes);
    bool ok = true;
    std::size_t done = 0;
    // Short writes continue from where they stopped and EINTR retries; a zero-byte write counts as
    // failure so the loop cannot spin.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    mode_t mode = 0666;
    // mkstemp creates the file with owner-only permissions, so an existing file's permission bits
    // are copied onto it.
    if (existed) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so the old mask is put back at once; with 022, a
        // new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    ok = ok && ::fchmod(fd, mode) == 0;
    // close runs even after an earlier failure, so the descriptor is always released.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    // On any failure the temporary file is removed and the original stays as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

// Parses a whole decimal int (optional sign); nothing for anything else.
std::optional<int> parseInt(std::string_view s) {
    // from_chars takes no leading '+', so one is removed first; "12a", an empty string and
    // out-of-range values give nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

} // namespace

// ---------------------------------------------------------------------------

std::string readProfileString(const std::string& path, std::string_view section, std::string_view key,
                              std::string_view fallback) {
    auto value = lookup(path, section, key);
    // A missing file, section or key gives the fallback; a key with an empty value gives an empty
    // string.
    return value ? std::move(*value) : std::string(fallback);
}

int readProfileInt(const std::string& path, std::string_view section, std::string_view key, int fallback) {
    const auto value = lookup(path, section, key);
    if (!value) return fallback;
    // A value that is present but not a whole number, such as "9600bps", also gives the fallback.
    return parseInt(*value).value_or(fallback);
}

bool writeProfileString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
    // The key must have no surrounding blanks (" Baud" is refused), while the section is trimmed;
    // the value is written as given, and a read trims it.
    const std::string_view k = trim(key);
    const std::string_view s = trim(section);
    if (k.empty() || k.size() != key.size() || k.front() == '[' || k.front() == ';' ||
        k.find('=') != std::string_view::npos || hasLineBreak(k))
        return false;
    if (s.empty() || s.find(']') != std::string_view::npos || hasLineBreak(s) || hasLineBreak(value))
        return false;

    std::error_code ec;
    // An error while checking counts as a missing file, which is then created.
    const bool existed = fs::exists(path, ec);
    std::string content;
    if (existed) {
        auto read = readWhole(path);
        if (!read) return false; // a folder, or a file we may not read: never overwrite it blindly
        content = std::move(*read);
    }

    Document doc = parse(content);
    const std::string newLine = std::string(k) + "=" + std::string(value);
    if (const auto range = findSection(doc, s)) {
        if (const auto at = findKey(doc, *range, k)) {
            // Keep the key as the file spells it, and the line's own ending.
            const auto kv = keyLine(doc.lines[*at].text);
            // The whole line is rewritten, so anything after the old value on that line is
            // replaced too.
            doc.lines[*at].text = std::string(kv->key) + "=" + std::string(value);
        } else {
            // After the last key of the section, so blank lines and comments that
            // lead to the next section stay in front of it.
            std::size_t after = range->header;
            // With no keys in the section, after stays at the header and the new key goes right
            // below it.
            for (std::size_t i = range->header + 1; i < range->end; ++i)
                if (keyLine(doc.lines[i].text)) after = i;
            // An unterminated last line gets an ending so that the new line does not join it.
            if (doc.lines[after].eol.empty()) doc.lines[after].eol = doc.eol;
            doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                             Line{newLine, doc.eol});
        }
    } else {
        if (!doc.lines.empty() && doc.lines.back().eol.empty()) doc.lines.back().eol = doc.eol;
        doc.lines.push_back(Line{"[" + std::string(s) + "]", doc.eol});
        doc.lines.push_back(Line{newLine, doc.eol});
    }
    // existed decides whether permissions are copied from the old file or taken from the umask.
    return replaceContents(path, render(doc), existed);
}

// ---------------------------------------------------------------------------

CIniFile::CIniFile(std::string path) : m_strPath(std::move(path)) {}

bool CIniFile::Exists() const {
    std::error_code ec;
    return fs::exists(m_strPath, ec);
}

bool CIniFile::WriteValue(std::string_view key, std::string_view value) const {
    return writeProfileString(m_strPath, kSection, key, value);
}

bool CIniFile::WriteInt(std::string_view key, int n) const {
    return WriteValue(key, std::to_string(n));
}

void CIniFile::ReadValue(std::string_view key, std::string& out, int maxLen) const {
    out = readProfileString(m_strPath, kSection, key, "");
    // maxLen counts a terminator place, as a C buffer does: maxLen 5 keeps at most 4 bytes, and 0
    // or less keeps nothing.
    const std::size_t room = maxLen > 0 ? static_cast<std::size_t>(maxLen - 1) : 0;
    if (out.size() <= room) return;
    std::size_t cut = room;
    // For "ab数" with room 4, indices 4 and 3 are continuation bytes, so cut stops at the lead byte
    // at 2 and "ab" is kept.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
        --cut; // never leave half a UTF-8 character
    out.resize(cut);
}

int CIniFile::ReadInt(std::string_view key, int fallback) const {
    return readProfileInt(m_strPath, kSection, key, fallback);
}

std::string CIniFile::ReadString(std::string_view key, std::string_view fallback) const {
    return readProfileString(m_strPath, kSection, key, fallback);
}

// ---------------------------------------------------------------------------

namespace {

constexpr unsigned kChineseLanguageId = 0x0804;
constexpr std::size_t kLanguageChars = 3; // the start-up reads at most three characters

// A stored index outside 0..count-1 gives the key's fallback (count 3, stored 5: fallback); count
// 0 or less skips the check.
int readIndex(const CIniFile& ini, const config::IntKey& key, int count) {
    const int n = ini.ReadInt(key.name, key.fallback);
    if (count > 0 && (n < 0 || n >= count)) return key.fallback;
    return n;
}

} // namespace

// With a config file, Chinese is chosen only when the stored value's first two characters equal
// config::kLanguageChinese, and a missing key reads as config::kLanguageFallback; without one, the
// system id 0x0804 means Chinese.
int chooseLanguage(const CIniFile& ini, unsigned systemLanguageId) {
    if (ini.Exists()) {
        const std::string value = ini.ReadString(config::kLanguage, config::kLanguageFallback);
        const std::string_view first = std::string_view(value).substr(0, kLanguageChars);
        return first.substr(0, 2) == config::kLanguageChinese ? 0 : 1;
    }
    return systemLanguageId == kChineseLanguageId ? 0 : 1;
}

bool storeLanguage(const CIniFile& ini, int language) {
    // Stores only into an existing file; it never creates one.
    if (!ini.Exists()) return false;
    return ini.WriteValue(config::kLanguage,
                          language == 0 ? config::kLanguageChinese : config::kLanguageEnglish);
}

// Empty gives the first standard port; a value with any non-digit is a path used as is; digits are
// a port number from 1, so "3" gives index 2, and "0" or an overflowing number gives index 0.
std::string readStoredPort(const CIniFile& ini, std::string_view dev) {
    const std::string value = ini.ReadValue(config::kCom);
    if (value.empty()) return StandardPortPath(dev, 0);
    if (value.find_first_not_of("0123456789") != std::string::npos) return value;
    const auto n = parseInt(value);
    if (!n || *n < 1) return StandardPortPath(dev, 0);
    return StandardPortPath(dev, *n - 1);
}

void storeModel(const CIniFile& ini, std::string_view modelName) {
    ini.WriteValue(config::kModel, modelName);
}

void storeProtocol(const CIniFile& ini, int protocolIndex) {
    ini.WriteInt(config::kProtocol, protocolIndex);
}

void storeAddress(const CIniFile& ini, std::string_view addr) {
    ini.WriteValue(config::kAddr, addr);
}

void storeLineSettings(const CIniFile& ini, std::string_view devicePath, int baudIndex, int parityIndex) {
    ini.WriteValue(config::kCom, devicePath);
    ini.WriteInt(config::kBaud, baudIndex);
    ini.WriteInt(config::kParity, parityIndex);
}

void storeDataPath(const CIniFile& ini, std::string_view folder) {
    if (!folder.empty()) ini.WriteValue(config::kPath, folder);
}

StoredSettings loadSettings(const CIniFile& ini, const SettingLists& lists, std::string_view currentModel,
                            std::string_view currentDataPath, std::string_view dev) {
    StoredSettings s;
    s.model = currentModel;
    s.dataPath = currentDataPath;

    // A missing file is first filled with the new-file defaults, so the reads below return those
    // values.
    if (!ini.Exists()) {
        ini.WriteValue(config::kModel, currentModel);
        ini.WriteInt(config::kProtocol, config::kProtocolKey.newFile);
        ini.WriteValue(config::kAddr, config::kAddrNewFile);
        ini.WriteValue(config::kCom, StandardPortPath(dev, 0));
        ini.WriteInt(config::kBaud, config::kBaudKey.newFile);
        ini.WriteInt(config::kParity, config::kParityKey.newFile);
        ini.WriteValue(config::kPath, currentDataPath);
    }

    // An empty stored model keeps currentModel.
    if (std::string model = ini.ReadValue(config::kModel); !model.empty()) s.model = std::move(model);

    s.protocol = readIndex(ini, config::kProtocolKey, lists.protocolCount);
    storeProtocol(ini, s.protocol); // the protocol change stores the entry it selected

    s.port = readStoredPort(ini, dev);
    s.baud = readIndex(ini, config::kBaudKey, lists.baudCount);
    s.parity = readIndex(ini, config::kParityKey, lists.parityCount);

    s.addr = ini.ReadValue(config::kAddr); // empty when missing: the address box shows nothing

    if (std::string path = ini.ReadValue(config::kPath); !path.empty()) s.dataPath = std::move(path);

    // A model not in the list leaves modelIndex as it was.
    for (std::size_t i = 0; i < lists.modelNames.size(); ++i) {
        if (lists.modelNames[i] == s.model) {
            s.modelIndex = static_cast<int>(i);
            break;
        }
    }
    return s;
}

} // namespace kinetra
