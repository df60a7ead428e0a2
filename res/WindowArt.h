// Where the panels of the main window's background pictures (190, 192) end on the
// right, in dialog units of the window (678 wide). A control that grows to show its
// texts whole stays within them: the value table and the trace box on the right
// take more room in this platform's fonts than the template gives them.
#pragma once

namespace kinetra {

inline constexpr int kArtPanelsRight = 672;
// The panels' frame and the room kept inside it.
inline constexpr int kArtPanelInset = 2;
// The status row's panel: below the chart's panel, left of the value table's and
// trace box's column. Its controls are laid out across on their own.
inline constexpr int kArtStatusRowTop = 262;
inline constexpr int kArtLeftColumnRight = 527;

} // namespace kinetra
