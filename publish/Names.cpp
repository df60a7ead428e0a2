/*
 * Checks whether a string can serve as a name and folds it to lower case, in both cases on Unicode
 * code points rather than bytes. Each public function first decodes the name with DecodeUtf8.
 * NameProblem returns the first rule the name breaks, in a fixed order: empty, malformed UTF-8,
 * too many characters, too many bytes, a forbidden character. Letter, digit and case tests beyond
 * ASCII go through one shared C.UTF-8 locale, so they do not depend on the process's locale. Utf8
 * re-encodes single code points for messages and for the folded result.
 */
#include "publish/Names.h"

#include <climits>
#include <locale.h>
#include <wctype.h>

namespace kinetra {

namespace {

// Decodes UTF-8 into code points; false for anything that is not well-formed
// (overlong forms, surrogates, values past U+10FFFF, cut-off sequences).
bool DecodeUtf8(const std::string& s, std::u32string& out) {
    out.clear();
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        int more = 0;
        char32_t cp = 0, min = 0;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            // Example: 0xC3 0xA9 starts with cp 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9, which
            // passes min 0x80; the overlong 0xC0 0x80 gives 0, below min, and is refused.
            more = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            more = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            more = 3, cp = b & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // The continuation bytes i+1 … i+more must lie inside s: a two-byte lead that is the last
        // byte gives i+1 == size and fails.
        if (i + static_cast<std::size_t>(more) >= s.size()) return false;
        for (int k = 1; k <= more; ++k) {
            const auto c = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        out.push_back(cp);
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

// Unicode letters and digits and their case, whatever locale the process runs in.
locale_t Utf8Ctype() {
    // Created once and shared; when the system has no such locale this is null, and the callers
    // then treat every non-ASCII code point as neither letter nor digit and leave its case
    // unchanged.
    static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
}

bool LetterOrDigit(char32_t c) {
    // ASCII is answered without the locale, so ASCII names work even when the locale is missing.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    const locale_t l = Utf8Ctype();
    return c >= 0x80 && l && iswalnum_l(static_cast<wint_t>(c), l);
}

std::string Utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

} // namespace

std::string NameProblem(const std::string& name) {
    std::u32string cps;
    if (name.empty()) return "must not be empty";
    if (!DecodeUtf8(name, cps)) return "is not valid UTF-8 text";
    if (cps.size() > kMaxNameChars)
        return "is " + std::to_string(cps.size()) + " characters long; a name has at most " +
               std::to_string(kMaxNameChars);
    // NAME_MAX counts bytes, so a name within kMaxNameChars can still fail here: 64 three-byte
    // characters take 192 bytes.
    if (name.size() > NAME_MAX)
        return "takes " + std::to_string(name.size()) + " bytes; a folder name holds at most " +
               std::to_string(NAME_MAX);
    for (char32_t c : cps) {
        if (LetterOrDigit(c) || c == '-' || c == '_') continue;
        // A control character is described rather than quoted, so the message stays printable.
        const std::string shown = c < 0x20 || c == 0x7F ? "a control character" : "\"" + Utf8(c) + "\"";
        return "has " + shown + ": use letters, digits, - and _ only";
    }
    return {};
}

std::string FoldCase(const std::string& name) {
    std::u32string cps;
    // Text that is not UTF-8 comes back unchanged; NameProblem refuses such names anyway.
    if (!DecodeUtf8(name, cps)) return name;
    const locale_t l = Utf8Ctype();
    std::string out;
    for (char32_t c : cps) {
        if (c >= 'A' && c <= 'Z')
            c = c - 'A' + 'a';
        else if (c >= 0x80 && l)
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
        out += Utf8(c);
    }
    return out;
}

} // namespace kinetra
