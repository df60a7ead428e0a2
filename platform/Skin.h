// The skin layer: a skin file holds named skins, each a piece of Qt style sheet.
// A window skin is set on a window (and so reaches its children); a control skin is
// set on one control. Every call answers 1 for success and anything else for
// failure, and a caller may ignore the answer: without a skin the program works
// and looks plain.
//
// File format (UTF-8 text): a line "[Name]" opens the skin Name; the lines up to the
// next such line are its style sheet. Lines before the first name, blank lines and
// /* comments */ are allowed. The skin named "ScrollBars" is set by SkinApplyScrollBars
// on the scroll bars of a window's controls.
#pragma once

#include <QString>

class QWidget;

namespace kinetra {

// Which scroll bars SkinApplyScrollBars skins.
enum SkinScrollBars : int { SB_HORZ = 0, SB_VERT = 1, SB_BOTH = 3 };

int SkinInitialize(const QString& appName);
// Loads the named skins of a file; a missing, unreadable or malformed file loads
// nothing (the previous skins are dropped).
int SkinLoadFile(const QString& path);
int SkinApplyWindow(QWidget* window, const QString& windowSkin);
void SkinApplyControl(QWidget* control, const QString& controlSkin, const QString& windowSkin);
void SkinApplyScrollBars(QWidget* window, int bars);
void SkinRelease();

// The style sheet of a loaded skin; empty when there is none.
QString SkinSheet(const QString& name);

} // namespace kinetra
