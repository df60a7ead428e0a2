/*
 * Builds the main window's dialog template in two language copies from one table of controls. Each
 * row of kControls holds a control's English position, style and both texts. buildControls copies
 * every row in table order; for the Chinese copy it swaps in the Chinese text, overlays the field
 * changes listed in kChineseMoves, and renumbers the port label. dialogTemplate builds both copies
 * once, on its first call, and returns the one asked for; find looks a control up by id within a
 * template.
 */
#include "res/DialogTemplate.h"

#include "res/ControlIds.h"

#include <array>
#include <cstddef>

namespace kinetra {
namespace {

using K = ControlKind;

// Style sets used below.
constexpr std::uint32_t kShown = ControlStyle::Visible; // labels, chart, frame
constexpr std::uint32_t kInput =
    ControlStyle::Visible | ControlStyle::TabStop;            // buttons, lists, edits, track bar
// Without Visible, controls 1021 and 1024 start hidden in both language copies.
constexpr std::uint32_t kHiddenInput = ControlStyle::TabStop; // hidden until the Modbus protocol shows it
// Each radio pair, 1055/1057 and 1097/1098, opens with this style; it is the only radio style that
// carries Group and TabStop, so each pair begins its own group.
constexpr std::uint32_t kRadioFirst = ControlStyle::Visible | ControlStyle::Group | ControlStyle::TabStop;
constexpr std::uint32_t kRadioNext = ControlStyle::Visible;
constexpr std::uint32_t kMarker = ControlStyle::Visible | ControlStyle::Notify;

// One control in template order. rect and style serve both copies unless kChineseMoves names the
// id; tipString is 0 for every row except the help markers.
struct ControlRow {
    int id;
    ControlKind kind;
    const char* english;
    const char* chinese;
    DialogRect rect; // English copy
    std::uint32_t style;
    int tipString;
};

// The 62 controls of the main window in template order, with the English
// position of each. A help marker names the string that is its tool tip.
constexpr ControlRow kControls[] = {
    {1000, K::Chart, "", "", {24, 111, 501, 143}, kShown, 0},
    {1001, K::PushButton, "Open", "打开", {188, 65, 34, 12}, kInput, 0},
    {1002, K::BitmapButton, "", "", {23, 84, 151, 8}, kInput, 0},
    {1003, K::DropDownList, "", "", {125, 50, 35, 96}, kInput, 0},
    {1004, K::DropDownList, "", "", {125, 65, 35, 12}, kInput, 0},
    {1005, K::DropDownList, "", "", {438, 50, 33, 65}, kInput, 0},
    {1006, K::DropDownEdit, "", "", {262, 50, 42, 12}, kInput, 0},
    {1007, K::PushButton, "Save", "保存", {528, 65, 25, 12}, kInput, 0},
    {1008, K::PushButton, "Start", "开始", {624, 65, 24, 12}, kInput, 0},
    {1009, K::PushButton, "Set", "Set", {471, 50, 12, 12}, kInput, 0},
    {1010, K::DropDownList, "", "", {438, 65, 33, 68}, kInput, 0},
    {1011, K::PushButton, "Set", "Set", {471, 65, 12, 12}, kInput, 0},
    {1012, K::DropDownEdit, "", "", {509, 50, 32, 12}, kInput, 0},
    {1013, K::PushButton, "Set", "Set", {541, 50, 12, 12}, kInput, 0},
    {1014, K::DropDownEdit, "", "", {333, 65, 45, 12}, kInput, 0},
    {1015,
     K::MultiLineEdit,
     "",
     "",
     {530, 173, 125, 117},
     kInput | ControlStyle::VScroll | ControlStyle::UpperCase,
     0},
    {1016, K::PushButton, "Browse", "浏览", {566, 65, 26, 12}, kInput, 0},
    {1017, K::DropDownList, "", "", {188, 50, 35, 35}, kInput, 0},
    {1020, K::DropDownList, "", "", {333, 50, 45, 30}, kInput, 0},
    {1021, K::PushButton, "Set", "Set", {541, 65, 12, 12}, kHiddenInput, 0},
    {1022, K::Label, "0", "0", {109, 273, 31, 8}, kShown, 0},
    {1023, K::Label, "0", "0", {218, 273, 32, 8}, kShown, 0},
    {1024, K::DropDownList, "", "", {509, 65, 32, 40}, kHiddenInput, 0},
    {1025, K::DropDownList, "", "", {262, 65, 42, 30}, kInput, 0},
    {1026, K::PushButton, "Connect", "连接", {381, 58, 28, 12}, kInput, 0},
    {1035, K::Label, "Com :", "端口号:", {101, 51, 17, 8}, kShown, 0},
    {1036, K::Label, "Baud :", "波特率 :", {101, 68, 20, 8}, kShown, 0},
    {1037, K::Label, "Parity :", "校验位:", {164, 51, 22, 8}, kShown, 0},
    {1040, K::Label, "Addr:", "地址:", {311, 68, 19, 8}, kShown, 0},
    {1041, K::Label, "Answer output：", "问答输出：", {43, 273, 62, 8}, kShown, 0},
    {1042, K::Label, "Miscount   ：", "出错数：", {170, 273, 45, 8}, kShown, 0},
    {1043, K::Label, "Hz", "Hz", {142, 273, 15, 8}, kShown, 0},
    {1044, K::Label, "Model:", "型号:", {234, 51, 23, 8}, kShown, 0},
    {1045, K::Label, "Protocol:", "协议:", {234, 68, 28, 8}, kShown, 0},
    {1046, K::Label, "Mode:", "模式:", {311, 51, 21, 8}, kShown, 0},
    {1047, K::Label, "Draw length: -", "绘制长度: -", {396, 273, 49, 8}, kShown, 0},
    {1048, K::Label, "+", "+", {493, 273, 8, 8}, kShown, 0},
    {1052,
     K::TrackBar,
     "",
     "",
     {447, 272, 45, 10},
     kInput | ControlStyle::BothSides | ControlStyle::NoTicks,
     0},
    {1055, K::RadioButton, "g", "g", {319, 272, 18, 9}, kRadioFirst, 0},
    {1057, K::RadioButton, "m/s²", "m/s²", {343, 272, 29, 9}, kRadioNext, 0},
    {1058, K::Label, "", "", {303, 315, 79, 11}, kShown | ControlStyle::Centered, 0},
    {1062,
     K::ListView,
     "",
     "",
     {529, 93, 125, 68},
     kInput | ControlStyle::SingleSelection | ControlStyle::OwnerDrawFixed,
     0},
    {1070, K::Frame, "", "", {343, 97, 175, 11}, kShown, 0},
    {1073, K::SingleLineEdit, "", "", {565, 49, 85, 13}, kInput, 0},
    {1075, K::Label, "", "", {46, 101, 41, 8}, kShown | ControlStyle::RightAligned, 0},
    {1076, K::Label, "", "", {93, 101, 38, 8}, kShown, 0},
    {1077, K::Label, "", "", {137, 101, 47, 8}, kShown | ControlStyle::RightAligned, 0},
    {1078, K::Label, "", "", {190, 101, 53, 8}, kShown, 0},
    {1081, K::Label, "Unit:", "单位:", {295, 273, 16, 8}, kShown, 0},
    {1085, K::Label, "Baud:", "波特率:", {419, 51, 19, 8}, kShown, 0},
    {1086, K::Label, "Fre.:", "频率:", {419, 68, 14, 8}, kShown, 0},
    {1087, K::Label, "Addr:", "地址:", {487, 51, 19, 8}, kShown, 0},
    {1088, K::HelpMarker, "", "", {220, 38, 8, 8}, kMarker, 107},
    {1089, K::HelpMarker, "", "", {548, 38, 8, 8}, kMarker, 109},
    {1090, K::HelpMarker, "", "", {402, 38, 8, 8}, kMarker, 108},
    {1091, K::HelpMarker, "", "", {646, 38, 8, 8}, kMarker, 110},
    {1092, K::HelpMarker, "", "", {646, 85, 8, 8}, kMarker, 112},
    {1093, K::HelpMarker, "", "", {646, 165, 8, 8}, kMarker, 113},
    {1094, K::HelpMarker, "", "", {518, 85, 8, 8}, kMarker, 111},
    {1095, K::Label, "Parity:", "校验位:", {487, 68, 20, 8}, 0, 0},
    {1097, K::RadioButton, "中文", "中文", {566, 22, 34, 13}, kRadioFirst, 0},
    {1098, K::RadioButton, "English", "English", {610, 22, 39, 13}, kRadioNext, 0},
};
// Sizes the arrays that buildControls returns; adding or removing a row makes the assert fail
// until the count is updated to match.
constexpr std::size_t kControlCount = std::size(kControls);
static_assert(kControlCount == 62);

// Where the Chinese copy places a control differently; kSame keeps the English value.
constexpr int kSame = -1;
// Each field of rect is either kSame or the Chinese value, so a move changes only the fields it
// names. For example, {1005, {441, kSame, kSame, kSame}} places 1005 at x 441 in the Chinese copy
// and keeps the English y 50, w 33 and h 65.
struct ChineseMove {
    int id;
    DialogRect rect;
};
constexpr ChineseMove kChineseMoves[] = {
    {1003, {kSame, kSame, 34, kSame}},  {1004, {kSame, kSame, 34, kSame}},
    {1005, {441, kSame, kSame, kSame}}, {1010, {441, kSame, kSame, kSame}},
    {1009, {474, kSame, kSame, kSame}}, {1011, {474, kSame, kSame, kSame}},
    {1017, {kSame, kSame, 34, kSame}},  {1022, {104, kSame, kSame, kSame}},
    {1023, {213, kSame, kSame, kSame}}, {1035, {101, 54, 22, 8}},
    {1036, {kSame, 69, 23, kSame}},     {1037, {kSame, 54, kSame, kSame}},
    {1040, {kSame, 69, 15, kSame}},     {1041, {44, kSame, 56, kSame}},
    {1042, {165, kSame, kSame, kSame}}, {1043, {137, kSame, kSame, kSame}},
    {1044, {kSame, 54, 15, kSame}},     {1045, {kSame, 69, 15, kSame}},
    {1046, {kSame, 54, 15, kSame}},     {1047, {407, kSame, 38, kSame}},
    {1052, {kSame, 271, kSame, kSame}}, {1062, {kSame, kSame, kSame, 67}},
    {1073, {kSame, 50, 84, 12}},        {1085, {kSame, 54, 22, kSame}},
    {1086, {kSame, 69, 15, kSame}},     {1087, {488, 54, 15, kSame}},
    {1095, {kSame, 69, 22, kSame}},     {1097, {kSame, 24, kSame, 12}},
    {1098, {kSame, 24, kSame, 12}},
};

// pick(kSame, 50) gives 50 and pick(441, 438) gives 441. Because kSame is -1, a move can never set
// a coordinate of -1 itself.
constexpr int pick(int moved, int english) {
    return moved == kSame ? english : moved;
}

// Every copy starts from the English text, rect and style. Any language other than Chinese stops
// there. The inner loop scans the whole move list, so if an id appeared twice the later move would
// win.
std::array<DialogControl, kControlCount> buildControls(Language language) {
    std::array<DialogControl, kControlCount> out{};
    for (std::size_t i = 0; i < kControlCount; ++i) {
        const ControlRow& row = kControls[i];
        DialogControl& c = out[i];
        c = {row.id, row.kind, row.english, row.rect, row.style, row.tipString};
        if (language != Language::Chinese) continue;
        c.text = row.chinese;
        for (const ChineseMove& move : kChineseMoves) {
            if (move.id != row.id) continue;
            c.rect = {pick(move.rect.x, row.rect.x), pick(move.rect.y, row.rect.y),
                      pick(move.rect.w, row.rect.w), pick(move.rect.h, row.rect.h)};
        }
        // Only the Chinese copy renumbers 1035 to 1. There, find(IDC_COM_LABEL) returns nullptr
        // and find(IDC_COM_LABEL_CHINESE) returns the label.
        if (row.id == IDC_COM_LABEL) c.id = IDC_COM_LABEL_CHINESE; // no name of its own there
    }
    return out;
}

// Both copies share this title, the size and the window style. They differ only in font name,
// point size and controls.
constexpr const char* kTitle = "Kinetra_Test_V2.0";
constexpr int kWidth = 678;
constexpr int kHeight = 330;
constexpr std::uint32_t kWindowStyle = WindowStyle::Popup | WindowStyle::Caption | WindowStyle::SystemMenu |
                                       WindowStyle::SizingBorder | WindowStyle::MinimizeBox |
                                       WindowStyle::MaximizeBox | WindowStyle::VisibleAtCreation |
                                       WindowStyle::TaskbarButton;

} // namespace

// A linear search that returns the first control with the id, or nullptr when none has it. That is
// the case for IDC_FIND (1099), which is not in the table, and for 1035 in the Chinese copy.
const DialogControl* DialogTemplate::find(int controlId) const {
    for (const DialogControl& c : controls)
        if (c.id == controlId) return &c;
    return nullptr;
}

// The arrays and templates are function-local statics, so C++ initializes each once, on the first
// call, even across threads. Both copies are built on that call whichever language is asked, and
// the returned reference stays valid until the program ends. Any language other than Chinese gets
// the English copy.
const DialogTemplate& dialogTemplate(Language language) {
    static const std::array<DialogControl, kControlCount> english = buildControls(Language::English);
    static const std::array<DialogControl, kControlCount> chinese = buildControls(Language::Chinese);
    static const DialogTemplate englishTemplate{kMainDialogId,     kTitle, kWidth,       kHeight,
                                                "Times New Roman", 10,     kWindowStyle, english};
    static const DialogTemplate chineseTemplate{kMainDialogId, kTitle, kWidth,       kHeight,
                                                "微软雅黑",    8,      kWindowStyle, chinese};
    return language == Language::Chinese ? chineseTemplate : englishTemplate;
}

} // namespace kinetra
