// Dialog template 100 and the string table, both languages.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "res/ControlIds.h"
#include "res/DialogTemplate.h"
#include "res/StringTable.h"

using namespace kinetra;

namespace {

// Lists both languages so that each per-language test loop covers the English and the Chinese
// tables alike.
constexpr Language kBoth[] = {Language::English, Language::Chinese};

TEST(DialogTemplateTest, WindowPropertiesOfEachCopy) {
    const DialogTemplate& en = dialogTemplate(Language::English);
    const DialogTemplate& cn = dialogTemplate(Language::Chinese);
    // Id, caption, size and the three window style flags must be the same in both copies; only the
    // font differs, and that is checked after the loop.
    for (const DialogTemplate* t : {&en, &cn}) {
        EXPECT_EQ(t->id, 100);
        EXPECT_STREQ(t->caption, "Kinetra_Test_V2.0");
        EXPECT_EQ(t->width, 678);
        EXPECT_EQ(t->height, 330);
        EXPECT_TRUE(t->style & WindowStyle::SizingBorder);
        EXPECT_TRUE(t->style & WindowStyle::MaximizeBox);
        EXPECT_TRUE(t->style & WindowStyle::VisibleAtCreation);
    }
    EXPECT_STREQ(en.fontName, "Times New Roman");
    EXPECT_EQ(en.fontPointSize, 10);
    EXPECT_STREQ(cn.fontName, "微软雅黑");
    EXPECT_EQ(cn.fontPointSize, 8);
}

TEST(DialogTemplateTest, BothCopiesHoldTheSameSixtyTwoControlsInOrder) {
    const DialogTemplate& en = dialogTemplate(Language::English);
    const DialogTemplate& cn = dialogTemplate(Language::Chinese);
    ASSERT_EQ(en.controls.size(), 62u);
    ASSERT_EQ(cn.controls.size(), 62u);
    for (const DialogTemplate* t : {&en, &cn}) {
        // The set is rebuilt for each copy, so a duplicate is caught within one template, while
        // the same ids appearing in both copies is expected.
        std::set<int> ids;
        for (const DialogControl& c : t->controls) {
            // insert(...).second is false when the id is already in the set, which reports the
            // duplicate.
            EXPECT_TRUE(ids.insert(c.id).second) << "duplicate id " << c.id;
            EXPECT_NE(c.text, nullptr) << c.id;
        }
    }
    // Controls are compared by position, so both copies must list them in the same order; the same
    // controls in another order still fail here.
    for (std::size_t i = 0; i < en.controls.size(); ++i) {
        const DialogControl& e = en.controls[i];
        const DialogControl& c = cn.controls[i];
        // The caption of the port list is the one control named differently.
        EXPECT_EQ(c.id, e.id == IDC_COM_LABEL ? IDC_COM_LABEL_CHINESE : e.id) << "at " << i;
        EXPECT_EQ(c.kind, e.kind) << e.id;
        EXPECT_EQ(c.style, e.style) << e.id;
        EXPECT_EQ(c.tipString, e.tipString) << e.id;
    }
    // find returns null for an id the template lacks; 1035 and 1 are the id pair that the next
    // test checks as the same control in each copy.
    EXPECT_EQ(cn.find(1035), nullptr);
    ASSERT_NE(cn.find(1), nullptr);
    EXPECT_STREQ(cn.find(1)->text, "端口号:");
    EXPECT_EQ(en.find(1), nullptr);
}

TEST(DialogTemplateTest, ChineseCopyMovesItsControls) {
    const DialogTemplate& en = dialogTemplate(Language::English);
    const DialogTemplate& cn = dialogTemplate(Language::Chinese);
    struct Case {
        int englishId, chineseId;
        DialogRect english, chinese;
    };
    // Each case gives a control's id in each copy with its expected rectangle in each; a rectangle
    // is compared whole. Example: for 1010 the first field goes from 438 to 441 in the Chinese
    // copy. The last two rows must be identical in both copies.
    const Case cases[] = {
        {1003, 1003, {125, 50, 35, 96}, {125, 50, 34, 96}},
        {1010, 1010, {438, 65, 33, 68}, {441, 65, 33, 68}},
        {1011, 1011, {471, 65, 12, 12}, {474, 65, 12, 12}},
        {1035, 1, {101, 51, 17, 8}, {101, 54, 22, 8}},
        {1041, 1041, {43, 273, 62, 8}, {44, 273, 56, 8}},
        {1047, 1047, {396, 273, 49, 8}, {407, 273, 38, 8}},
        {1062, 1062, {529, 93, 125, 68}, {529, 93, 125, 67}},
        {1073, 1073, {565, 49, 85, 13}, {565, 50, 84, 12}},
        {1087, 1087, {487, 51, 19, 8}, {488, 54, 15, 8}},
        {1098, 1098, {610, 22, 39, 13}, {610, 24, 39, 12}},
        {1000, 1000, {24, 111, 501, 143}, {24, 111, 501, 143}}, // not moved
        {1001, 1001, {188, 65, 34, 12}, {188, 65, 34, 12}},
    };
    for (const Case& c : cases) {
        // ASSERT ends the test before the dereferences below when an id is missing from either
        // copy.
        ASSERT_NE(en.find(c.englishId), nullptr) << c.englishId;
        ASSERT_NE(cn.find(c.chineseId), nullptr) << c.chineseId;
        EXPECT_EQ(en.find(c.englishId)->rect, c.english) << c.englishId;
        EXPECT_EQ(cn.find(c.chineseId)->rect, c.chinese) << c.chineseId;
    }
}

TEST(DialogTemplateTest, KindsTextsAndStylesOfNotableControls) {
    const DialogTemplate& en = dialogTemplate(Language::English);
    const DialogTemplate& cn = dialogTemplate(Language::Chinese);
    struct Case {
        int id;
        ControlKind kind;
        const char* english;
        const char* chinese;
    };
    // An empty string marks a control with no caption; some texts, such as "Set" and the two
    // language radio labels, are the same in both copies.
    const Case cases[] = {
        {1000, ControlKind::Chart, "", ""},
        {1001, ControlKind::PushButton, "Open", "打开"},
        {1002, ControlKind::BitmapButton, "", ""},
        {1006, ControlKind::DropDownEdit, "", ""},
        {1009, ControlKind::PushButton, "Set", "Set"},
        {1015, ControlKind::MultiLineEdit, "", ""},
        {1041, ControlKind::Label, "Answer output：", "问答输出："},
        {1042, ControlKind::Label, "Miscount   ：", "出错数："},
        {1047, ControlKind::Label, "Draw length: -", "绘制长度: -"},
        {1052, ControlKind::TrackBar, "", ""},
        {1057, ControlKind::RadioButton, "m/s²", "m/s²"},
        {1062, ControlKind::ListView, "", ""},
        {1070, ControlKind::Frame, "", ""},
        {1073, ControlKind::SingleLineEdit, "", ""},
        {1088, ControlKind::HelpMarker, "", ""},
        {1097, ControlKind::RadioButton, "中文", "中文"},
        {1098, ControlKind::RadioButton, "English", "English"},
    };
    // Kind is checked only in the English copy, because the previous test already requires each
    // Chinese control to have the same kind as its English counterpart.
    for (const Case& c : cases) {
        ASSERT_NE(en.find(c.id), nullptr) << c.id;
        EXPECT_EQ(en.find(c.id)->kind, c.kind) << c.id;
        // STREQ compares bytes, so the full-width colons and padding spaces in the 1041 and 1042
        // labels must be kept exactly.
        EXPECT_STREQ(en.find(c.id)->text, c.english) << c.id;
        EXPECT_STREQ(cn.find(c.id)->text, c.chinese) << c.id;
    }

    // Hidden until the Modbus protocol shows them; everything else shows at once.
    for (const DialogControl& c : en.controls) {
        // Exactly these three parity controls start hidden; any other control without Visible, or
        // any of these three with it, fails.
        const bool hidden = c.id == IDC_SET_PARITY || c.id == IDC_DEV_PARITY || c.id == IDC_DEV_PARITY_LABEL;
        EXPECT_EQ(!(c.style & ControlStyle::Visible), hidden) << c.id;
        // No control in the English copy may carry ReadOnly.
        EXPECT_FALSE(c.style & ControlStyle::ReadOnly) << c.id;
    }
    // Two radio groups: unit (1055, 1057) and language (1097, 1098).
    std::set<int> groupStarts;
    // Only radio buttons with the Group flag are collected, so the set must be exactly 1055 and
    // 1097; an extra Group flag on 1057 or 1098 would also fail.
    for (const DialogControl& c : en.controls)
        if (c.kind == ControlKind::RadioButton && (c.style & ControlStyle::Group)) groupStarts.insert(c.id);
    EXPECT_EQ(groupStarts, (std::set<int>{1055, 1097}));

    // 1015 is the multi-line edit and 1052 the track bar, according to the table above.
    const std::uint32_t trace = en.find(1015)->style;
    EXPECT_TRUE((trace & ControlStyle::VScroll) && (trace & ControlStyle::UpperCase));
    const std::uint32_t track = en.find(1052)->style;
    EXPECT_TRUE((track & ControlStyle::BothSides) && (track & ControlStyle::NoTicks));
    EXPECT_TRUE(en.find(IDC_LINK)->style & ControlStyle::Centered);
    EXPECT_TRUE(en.find(1075)->style & ControlStyle::RightAligned);
    EXPECT_TRUE(en.find(1077)->style & ControlStyle::RightAligned);
    // 1076 lies between two right-aligned ids but must not be right-aligned itself.
    EXPECT_FALSE(en.find(1076)->style & ControlStyle::RightAligned);
}

TEST(DialogTemplateTest, HelpMarkersNameTheirTipsInEachLanguage) {
    struct Case {
        int marker, tip;
    };
    const Case cases[] = {{1088, 107}, {1089, 109}, {1090, 108}, {1091, 110},
                          {1092, 112}, {1093, 113}, {1094, 111}};
    // Runs once per language, since each tip id must resolve in both string tables.
    for (Language language : kBoth) {
        const DialogTemplate& t = dialogTemplate(language);
        int markers = 0;
        for (const DialogControl& c : t.controls) {
            // Any control that is not a help marker must have tip id 0.
            if (c.kind != ControlKind::HelpMarker) {
                EXPECT_EQ(c.tipString, 0) << c.id;
                continue;
            }
            ++markers;
            EXPECT_TRUE(c.style & ControlStyle::Notify) << c.id;
            // ASSERT stops at the first marker whose tip id has no string in this language.
            ASSERT_NE(loadString(c.tipString, language), nullptr) << c.id;
        }
        // Seven markers in all, one per case below; the mapping does not follow id order, for
        // example 1089 names 109 and 1090 names 108.
        EXPECT_EQ(markers, 7);
        for (const Case& c : cases)
            EXPECT_EQ(t.find(c.marker)->tipString, c.tip) << c.marker;
    }
}

TEST(StringTableTest, EveryShownIdHasBothLanguagesAndNoOtherIdHasAny) {
    const std::set<int> shown = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112,
                                 113, 114, 115, 119, 121, 122, 123, 124, 125, 126, 127, 128,
                                 129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140};
    // The scan reaches two ids past each end of the declared range, so a string just outside the
    // bounds is caught as well; every id not in the set must be null in both languages.
    for (int id = kFirstStringId - 2; id <= kLastStringId + 2; ++id) {
        for (Language language : kBoth) {
            const char* text = loadString(id, language);
            if (shown.count(id)) {
                ASSERT_NE(text, nullptr) << id;
                // A string that is present but empty also fails.
                EXPECT_GT(std::strlen(text), 0u) << id;
            } else {
                EXPECT_EQ(text, nullptr) << id;
            }
        }
    }
}

TEST(StringTableTest, SpotChecks) {
    struct Case {
        int id;
        const char* english;
        const char* chinese;
    };
    const Case cases[] = {
        {101, "About Kinetra(&A)...", "关于 Kinetra(&A)..."},
        {102, "Serial port open failed", "串口打开失败"},
        {104, "Close", "关闭"},
        {109,
         "Make changes to the device configuration, click the SAVE button after setting, and then power off "
         "and "
         "power cycle. please remember the configuration parameters after you changed!",
         "设置设备地址、波特率、输出频率（依据当前输出模式）等参数，设置结束请保存"},
        {114, "Answer-output", "问答输出"},
        {115, "Auto-output", "自动输出"},
        {125, "Enable X-axis ruler", "启用X轴卡尺"},
        {138, "Operation successful !", "操作成功!!"},
        {140, "Hide Z data", "关闭Z轴数据"},
        {203, "Waiting for device...", "等待设备..."},
    };
    // Both languages are checked for each id, so the English and Chinese entries for the same id
    // must each match their own expected text.
    for (const Case& c : cases) {
        EXPECT_STREQ(loadString(c.id, Language::English), c.english) << c.id;
        EXPECT_STREQ(loadString(c.id, Language::Chinese), c.chinese) << c.id;
    }
}

} // namespace
