// CKinetraDlg: the program's one main window, built from dialog template 100 in
// the start-up language. It owns every control and is the target of every window
// message, timer and command of the program. The handlers of the other parts of
// the program are member functions defined in their own folders; the three
// dispatchers here (WindowProc, OnTimer, OnCommand) route to them.
#pragma once

#include "app/WidthMap.h"
#include "platform/IniFile.h"
#include "platform/WindowMessage.h"
#include "platform/WindowTimers.h"
#include "serial/PortDiscovery.h"

#include <QColor>
#include <QDialog>
#include <QFont>
#include <QIcon>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRect>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class CBmpButton;
class CMyListCtrl;
class CToolbarDlg;

namespace kinetra {
namespace chart {
class CChartCtrl;
}
class Acquisition;
class CChartViews;
class CDlgChartHost;
class CSerialPort;
class CValueTable;
class DeviceSettings;
class PollWorker;
class RxParser;
class SerialTrace;
struct MeasurementState;
struct ProtocolState;
struct RxContext;
struct RxCounters;
struct SpectrumState;
struct DialogControl;
struct DialogTemplate;
struct CWindowDataLog;
struct FoundSensor;

// Dialog units to pixels from the dialog font's average character width and
// height: x * avgWidth / 4, y * height / 8, rounded. Across, the window places its
// controls through its width map (FitLayoutToTexts), which starts from this scale.
struct DialogUnits {
    double avgWidth = 0;
    double height = 0;
    QRect toPixels(int x, int y, int w, int h) const;
};
DialogUnits dialogUnitsOf(const QFont& font);

// The widest client area a window opens with: it fits a 1366 x 768 screen with a
// window frame.
inline constexpr int kMaxDefaultClientWidth = 1350;
// Room a window manager's frame and title bar take around the client area.
inline constexpr int kFrameAllowanceWidth = 16;
inline constexpr int kFrameAllowanceHeight = 40;
// The smallest screen the window is made for (panel PCs): a person can make the
// window as small as it opens there.
inline constexpr int kSmallestScreenWidth = 1024;
inline constexpr int kSmallestScreenHeight = 768;

// One step of the proportional layout: a coordinate scaled by f, rounded.
int scaleCoordinate(int v, float f);
// The new rectangle of a child when the client area is scaled by fx, fy; a child
// that keeps its height is only moved down.
QRect scaleChildRect(const QRect& r, float fx, float fy, bool keepHeight);

// True for an http or https address with a host: the only kind the link area opens.
bool isWebAddress(const QString& address);

// Tips shown by the window: one text per control, wrapped at a maximum width.
class CToolTipCtrl : public QObject {
public:
    explicit CToolTipCtrl(QObject* parent) : QObject(parent) {}
    void Activate(bool on) { m_bActive = on; }
    void SetMaxTipWidth(int pixels) { m_nMaxWidth = pixels; }
    void AddTool(QWidget* tool, const QString& text);
    QString GetText(const QWidget* tool) const;
    int MaxTipWidth() const { return m_nMaxWidth; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::map<const QWidget*, QString> m_tips;
    int m_nMaxWidth = 0;
    bool m_bActive = false;
};

} // namespace kinetra

// A multi-line edit box as the template describes it: a text limit for what is
// typed, pasted or put in with ReplaceSel (none: unlimited), and, with the
// upper-case style, capitals for all of that.
class CMultiLineEdit : public QPlainTextEdit {
public:
    CMultiLineEdit(bool upperCase, QWidget* parent);
    void SetLimitText(int maxChars) { m_nLimit = maxChars; }
    int GetLimitText() const { return m_nLimit; }
    int GetTextLength() const;
    // Replaces the selection with text (the caret's place when nothing is selected),
    // cut where the box would pass its limit.
    void ReplaceSel(const QString& text);
    // The box keeps only as many lines as it shows (a ring of lines: the oldest go
    // as new ones come), however often it is resized.
    void SetShownLinesOnly(bool on);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void FitShownLines();
    bool m_bUpperCase;
    int m_nLimit = 0;
    bool m_bShownLinesOnly = false;
};

class CKinetraDlg : public QDialog {
    Q_OBJECT
public:
    static constexpr int IDD = 100;
    // Room a combo box's text needs beyond its own width, within the box's text field:
    // the margins and cursor of an editable box's line, the label's inset of a list.
    static constexpr int kComboTextMargin = 6;
    static constexpr int kComboListTextMargin = 2;

    // timers: the clock of the window timers; Qt's when none is given. ports: where
    // the serial ports are listed (tests point it at a tree of their own).
    explicit CKinetraDlg(QWidget* parent = nullptr, std::unique_ptr<kinetra::TimerService> timers = nullptr,
                         kinetra::PortRoots ports = {});
    ~CKinetraDlg() override;

    // Creates the window from the template (OnCreate) and initialises it
    // (OnInitDialog); does nothing the second time.
    bool Create();
    // Creates the window if needed and runs it modally.
    int DoModal();

    // The control with this id of template 100; nullptr when there is none.
    QWidget* GetDlgItem(int id) const;
    // The rectangle of control id in client coordinates.
    QRect ControlRect(int id) const;

    // Window messages (see platform/WindowMessage.h).
    kinetra::LRESULT SendMessage(unsigned msg, kinetra::WPARAM wParam, kinetra::LPARAM lParam) const;
    bool PostMessage(unsigned msg, kinetra::WPARAM wParam, kinetra::LPARAM lParam) const;
    const kinetra::CMessageTarget& MessageTarget() const { return m_messages; }
    // Window timers by id; every expiry calls OnTimer(id).
    void SetTimer(int id, int periodMs);
    void KillTimer(int id);
    kinetra::TimerService& Timers() { return *m_timers; }

    // Reads (save = true) or sets (false) the values bound to controls: the unit
    // radios and m_nUnit, the language radios and g_nLanguage.
    void UpdateData(bool save);

    // Steps of initialisation and layout.
    void ApplySkin();
    void PlaceToolbar();
    void SetupFontsAndColors();
    void InitToolTips();
    // Accessible names for the controls that carry no caption of their own.
    void NameUncaptionedControls();
    void UpdateChartViewButton();
    void LoadSettings();
    void LayoutValueList();
    // Every dropped list as wide as its widest entry; the port and data file boxes
    // show the distinctive end of their path (the whole path is their tip), the other
    // edit fields their first character.
    void FitComboLists();
    // Builds the width map from the texts the controls show (each control's span as
    // wide as its own texts need) and opens the window at a width that fits the
    // screen's available area: the largest default width where there is room, else
    // the screen's, the chart and then the trace box giving up room. Run once, with
    // the lists filled and the skin applied.
    void FitLayoutToTexts();
    // The horizontal layout of the controls (dialog units to pixels across); the
    // status row below the chart has its own, within the left column.
    const kinetra::CWidthMap& WidthMap() const { return m_widthMap; }
    const kinetra::CWidthMap& StatusRowMap() const { return m_statusMap; }
    // Where a control of the template's dialog units lies now: across through the
    // width map, down in the window's dialog units.
    QRect LayoutRect(int x, int y, int w, int h) const;
    // Pixels of width control id needs to show each of its texts whole (0 for one
    // that needs no room of its own).
    int WidthNeeded(int id) const;
    // The dialog-unit base the controls were placed in.
    const kinetra::DialogUnits& Units() const { return m_units; }

    // Handlers of this window.
    void OnCreate();
    bool OnInitDialog();
    void OnSize(int width, int height);
    void OnClose();
    void OnLanguageRadio();
    void OnLinkClicked(const QPoint& point);
    bool IsOverLink(const QPoint& point) const;

    // Dispatchers: every window message, timer expiry and command goes through one.
    kinetra::LRESULT WindowProc(unsigned msg, kinetra::WPARAM wParam, kinetra::LPARAM lParam);
    void OnTimer(int id);
    void OnCommand(int id);

    // Acquisition and the device settings (serial/KinetraDlgSerial.cpp,
    // protocol/KinetraDlgSettings.cpp): list filling, start-up connection and the
    // handlers of the connection and settings controls.
    void FillLists();
    void StartupConnect();
    void ConnectHandlers();
    void OnOpenClose();
    void OnPortChange();
    void OnBaudChange();
    void OnParityChange();
    void OnModelChange(int index);
    void OnProtocolChange(int index);
    void OnModeChange(int index);
    void OnSettingsCommand(int id); // Connect, the four Set buttons, Save
    void OnUnitRadio();
    kinetra::LRESULT OnRxBlock(unsigned msg, kinetra::WPARAM wParam, kinetra::LPARAM lParam);

    // The sensor search (scan/KinetraDlgScan.cpp): the Find button beside Open/Close,
    // its dialog, the offer to search when an opened port's probe got no answer, and
    // Use, which puts a found sensor's settings into the controls and opens the port.
    void CreateFindButton(const kinetra::DialogUnits& units);
    void PlaceFindButton(); // in the window's dialog units, as the template's controls
    void OnFind();
    void OfferFind();
    void UseFoundSensor(const kinetra::FoundSensor& sensor);
    QPushButton* m_btnFind = nullptr;
    // Ends the poll worker (serving its pending transmit call), stops acquisition and
    // closes the port, then lets the data log finish. Safe to call more than once;
    // the close request and the destructor both run it.
    void ShutDownAcquisition();
    // Ends the data log at close: recording off, the rows still held written (a
    // bounded wait), and the operator told of rows that could not be written.
    void CloseDataLog();

    // The CSV data log (record/KinetraDlgRecord.cpp): set up at initialisation (the
    // folder, the first file path in 1073, the record's row sink), the Start/Stop
    // (1008) and Browse (1016) buttons, and the model the file names carry.
    void InitDataLog();
    void OnStartStop();
    void OnBrowse();
    void DataLogModelChanged();                 // after g_strModel changed
    void ShowDataFile(const std::string& path); // g_strDataFile, shown in 1073
    // Made at initialisation, unless a test has put one with a clock of its own here.
    std::shared_ptr<kinetra::CWindowDataLog> m_dataLog;

    // The chart and its toolbar (measure/KinetraDlgChart.cpp): set-up at
    // initialisation, the view button (1002), the draw-length slider (1052), the
    // chart toolbar's commands, "Generate picture" (record/) and WM_SPECTRUM_REDRAW.
    void SetupChart();
    void OnChartViewButton(int half);
    void OnDrawLength(int sliderPos);
    void OnToolbarCommand(int id);
    void OnSavePicture();
    kinetra::LRESULT OnSpectrumRedraw();
    // nullptr until the window is initialised.
    kinetra::CChartViews* ChartViews() { return m_chartViews.get(); }

    // The window's subsystems, one instance each, for tests and tools. Valid
    // for the window's whole life; use them on the window's thread only.
    kinetra::ProtocolState& Protocol();
    kinetra::RxContext& Rx();
    kinetra::RxCounters& Counters();
    kinetra::SerialTrace& Trace();
    kinetra::MeasurementState& Measurement();
    kinetra::SpectrumState& Spectrum();
    kinetra::CSerialPort& SerialPort();
    kinetra::RxParser& Parser();
    kinetra::Acquisition& Acq();
    kinetra::PollWorker& Poller();
    kinetra::DeviceSettings& Settings();
    kinetra::CValueTable& ValueTable() { return *m_valueTable; }
    struct Subsystems; // defined in app/KinetraDlgSubsystems.h

    // Members, in the order of the window's data.
    QIcon m_hIcon;
    int m_nClientWidth = 0, m_nClientHeight = 0;
    int m_nScreenWidth = 0, m_nScreenHeight = 0;
    int m_nInitWidth = 0, m_nInitHeight = 0;
    kinetra::chart::CChartCtrl* m_chart = nullptr; // control 1000
    QPointer<CToolbarDlg> m_toolbarDlg;
    QRect m_rcLink;
    bool m_bLayoutReady = false;
    kinetra::CIniFile m_iniFile;
    kinetra::CToolTipCtrl* m_toolTip = nullptr;
    CBmpButton* m_btnChartView = nullptr;
    std::array<QColor, 3> m_curveColor{};
    QFont m_fontLabel;
    QComboBox* m_comboCom = nullptr;
    QComboBox* m_comboParity = nullptr;
    QComboBox* m_comboBaud = nullptr;
    QComboBox* m_comboDevBaud = nullptr;
    QComboBox* m_comboDevRate = nullptr;
    QComboBox* m_comboDevAddr = nullptr;
    std::string m_strAddr;
    QLabel* m_staticErrors = nullptr;
    QLabel* m_staticRate = nullptr;
    QPushButton* m_btnOpen = nullptr;
    QSlider* m_sliderDrawLength = nullptr;
    CMyListCtrl* m_listValues = nullptr;
    std::unique_ptr<kinetra::CValueTable> m_valueTable; // the cells of m_listValues
    int m_nUnit = 0;
    CMultiLineEdit* m_editTrace = nullptr;
    QComboBox* m_comboDevParity = nullptr;
    QComboBox* m_comboModel = nullptr;
    QComboBox* m_comboProtocol = nullptr;
    QComboBox* m_comboAddr = nullptr;
    QComboBox* m_comboMode = nullptr;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* CreateControl(const kinetra::DialogControl& control, const kinetra::DialogUnits& units);
    void BindControls();

    std::unique_ptr<kinetra::TimerService> m_timers;
    kinetra::CMessageTarget m_messages;
    std::map<int, QWidget*> m_controls;
    kinetra::DialogUnits m_units;
    kinetra::CWidthMap m_widthMap;
    kinetra::CWidthMap m_statusMap;
    // Each control's span across in dialog units (by id), for the width maps: those
    // of the status row, and the others.
    std::map<int, kinetra::CWidthMap::Span> m_spans;
    std::map<int, kinetra::CWidthMap::Span> m_statusSpans;
    // Both maps laid out for a client width.
    void LayOutWidth(int width);
    std::vector<QButtonGroup*> m_radioGroups; // in template order: unit radios, language radios
    QPixmap m_background;                     // the background picture stretched to the client size
    bool m_bCreated = false;
    // Counters, receive state, port, parser, acquisition, poll worker and settings
    // (the worker is m_pPollThread and its pause m_pollPaused).
    std::unique_ptr<Subsystems> m_subsystems;
    std::unique_ptr<kinetra::CDlgChartHost> m_chartHost;
    std::unique_ptr<kinetra::CChartViews> m_chartViews;
};
