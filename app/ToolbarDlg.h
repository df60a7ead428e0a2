// CToolbarDlg: the white child window above the chart that carries the chart
// toolbar: twelve flat buttons with pictures from the strip 186 (13 images of
// 18 x 17, white transparent; the n-th button shows the n-th image, the last image
// is spare). A click on a button emits command(id) with the button's command id;
// the toolbar handles none of them itself, the main window does.
//
// The tip of a button is looked up each time it is asked for, so it follows the
// state of the chart: SetFlagSource tells the toolbar, per command, whether the flag
// that decides its tip is set (see kToolbarButtons).
//
// Use by the main window:
//   m_toolbarDlg = new CToolbarDlg(language, this);   // start-up language
//   m_toolbarDlg->OnInitDialog();
//   m_toolbarDlg->SetFlagSource([this](int cmd) { return ...; });
//   connect(m_toolbarDlg, &CToolbarDlg::command, this, &CKinetraDlg::OnToolbarCommand);
//   m_toolbarDlg->setGeometry(rect of placeholder 1070); m_toolbarDlg->show();
#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>

class QToolBar;

namespace kinetra {

// Command ids of the chart toolbar.
enum ToolbarCommand : int {
    CmdStartDrawing = 32771,
    CmdStopDrawing = 32772,
    CmdCrossHair = 32773,       // cross-hair cursor on / off
    CmdHorizontalRuler = 32774, // "X-axis ruler": a horizontal line on the left axis
    CmdBottomAxis = 32775,      // bottom axis shown / hidden
    CmdLeftAxis = 32776,        // left axis shown / hidden
    CmdCurveX = 32777,          // X curve shown / hidden
    CmdCurveY = 32778,
    CmdCurveZ = 32779,
    CmdVerticalRuler = 32780, // "Y-axis ruler": a vertical line on the bottom axis
    CmdShowMouse = 32781,
    CmdSavePicture = 32782,
};

// One toolbar button: its command and the string ids of its tip while the
// deciding flag is set and while it is clear. The flags are: cross-hair off,
// horizontal ruler off, vertical ruler off, bottom axis shown, left axis shown,
// X / Y / Z curve shown; commands without a flag have one tip.
struct ToolbarButton {
    int command;
    int tipWhenSet;
    int tipWhenClear;
};

// The buttons in their order on the bar.
inline constexpr std::array<ToolbarButton, 12> kToolbarButtons{{
    {CmdStartDrawing, 121, 121},
    {CmdStopDrawing, 122, 122},
    {CmdShowMouse, 123, 123},
    {CmdCrossHair, 124, 131},
    {CmdHorizontalRuler, 125, 132},
    {CmdVerticalRuler, 126, 133},
    {CmdBottomAxis, 134, 127},
    {CmdLeftAxis, 135, 128},
    {CmdSavePicture, 119, 119},
    {CmdCurveX, 129, 136},
    {CmdCurveY, 130, 137},
    {CmdCurveZ, 140, 139},
}};

// String id of the tip of command while its flag is set or clear; 0 when command
// is not a toolbar command.
int toolbarTipString(int command, bool flagSet);

} // namespace kinetra

class CToolbarDlg : public QWidget {
    Q_OBJECT
public:
    // language: the start-up language of the program, 0 Chinese, 1 English; the
    // tips are strings of the table in that language.
    explicit CToolbarDlg(int language, QWidget* parent = nullptr);
    ~CToolbarDlg() override;

    // Creates the toolbar with its buttons and pictures. If the picture strip cannot
    // be loaded, writes "Failed to create the toolbar!" to the diagnostic output,
    // shows a message box with that text and returns false; the window stays, empty.
    bool OnInitDialog();
    // The same with the picture strip given (OnInitDialog passes picture 186).
    bool CreateToolbar(const QImage& strip);

    // Tells the toolbar whether the flag that decides the tip of a command is set.
    // Unset: every flag is at its initial value (set).
    void SetFlagSource(std::function<bool(int command)> flagSet);

    // Gives every button its current tip as its accessible name, so that screen
    // readers and UI automation find it by name. Called whenever a flag may have
    // changed (the flag source is set, a command has run).
    void UpdateAccessibleNames();
    // The tip of command in the current state of its flag; empty for no toolbar command.
    QString TipText(int command) const;

    // The tip request for control or command id: false (no tip) for id 0; otherwise
    // true with the tip of that command in its current state in text. An id that is
    // no toolbar command gives the last tip again.
    bool OnToolTipText(int id, QString& text);

    QToolBar* m_toolBar = nullptr; // null until OnInitDialog succeeds

signals:
    void command(int id);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int m_nLanguage;
    std::function<bool(int)> m_flagSet;
    QString m_strTip; // the last tip text given out
};
