// Dialog template 100, the main window: its size, font and 62 controls, in an
// English and a Chinese copy. Positions are dialog units; the Chinese copy moves
// a few controls and names one caption label differently (id 1).
#pragma once

#include <cstdint>
#include <span>

#include "res/Language.h"

namespace kinetra {

enum class ControlKind {
    Chart, // the chart control
    PushButton,
    BitmapButton, // push button drawn by CBmpButton
    DropDownList, // combo box without an edit field
    DropDownEdit, // combo box with an edit field
    MultiLineEdit,
    SingleLineEdit,
    Label,
    HelpMarker, // empty label that notifies; shows a tip
    TrackBar,
    RadioButton,
    ListView, // report list view
    Frame,    // empty placeholder frame
};

// Style flags of a control (DialogControl::style).
struct ControlStyle {
    static constexpr std::uint32_t Visible = 1u << 0; // shown when the window opens
    static constexpr std::uint32_t Group =
        1u << 1; // starts a radio group, which takes the radios following it in the table
    static constexpr std::uint32_t TabStop = 1u << 2;
    static constexpr std::uint32_t ReadOnly = 1u << 3;
    static constexpr std::uint32_t VScroll = 1u << 4;      // vertical scroll bar
    static constexpr std::uint32_t UpperCase = 1u << 5;    // edit box turns typed letters to upper case
    static constexpr std::uint32_t Centered = 1u << 6;     // label text centred
    static constexpr std::uint32_t RightAligned = 1u << 7; // label text right-aligned
    static constexpr std::uint32_t Notify = 1u << 8;       // label reports mouse events
    static constexpr std::uint32_t BothSides = 1u << 9;    // track bar thumb points both ways
    static constexpr std::uint32_t NoTicks = 1u << 10;     // track bar without tick marks
    static constexpr std::uint32_t SingleSelection = 1u << 11;
    static constexpr std::uint32_t OwnerDrawFixed = 1u << 12; // list rows drawn by the owner, fixed height
};

struct DialogRect {
    int x, y, w, h;
    friend bool operator==(const DialogRect&, const DialogRect&) = default;
};

struct DialogControl {
    int id;
    ControlKind kind;
    const char* text; // UTF-8; "" for none
    DialogRect rect;
    std::uint32_t style;
    int tipString; // string id of the control's tool tip, 0 for none
};

// Style flags of the window itself (DialogTemplate::style).
struct WindowStyle {
    static constexpr std::uint32_t Popup = 1u << 0;
    static constexpr std::uint32_t Caption = 1u << 1;
    static constexpr std::uint32_t SystemMenu = 1u << 2;
    static constexpr std::uint32_t SizingBorder = 1u << 3;
    static constexpr std::uint32_t MinimizeBox = 1u << 4;
    static constexpr std::uint32_t MaximizeBox = 1u << 5;
    static constexpr std::uint32_t VisibleAtCreation = 1u << 6;
    static constexpr std::uint32_t TaskbarButton = 1u << 7;
};

struct DialogTemplate {
    int id;
    const char* caption;
    int width, height; // dialog units
    const char* fontName;
    int fontPointSize;
    std::uint32_t style;
    std::span<const DialogControl> controls;

    // The control with this id, nullptr when the template has none.
    const DialogControl* find(int controlId) const;
};

inline constexpr int kMainDialogId = 100;

// The copy of dialog template 100 in language.
const DialogTemplate& dialogTemplate(Language language);

} // namespace kinetra
