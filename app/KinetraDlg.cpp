#include "app/KinetraDlg.h"

#include "BmpButton/BmpButton.h"
#include "app/Kinetra.h"
#include "app/KinetraDlgSubsystems.h"
#include "app/MyListCtrl.h"
#include "app/ToolbarDlg.h"
#include "measure/ChartViews.h"
#include "measure/KinetraDlgChart.h"
#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "platform/Skin.h"
#include "platform/chart/ChartCtrl.h"
#include "record/DataLog.h"
#include "res/ControlIds.h"
#include "res/DialogTemplate.h"
#include "res/StringTable.h"
#include "res/WindowArt.h"
#include "res/pictures/Pictures.h"
#include "serial/Acquisition.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSlider>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>

#include <algorithm>
#include <cmath>

#ifndef KINETRA_LINK_URL
#define KINETRA_LINK_URL ""
#endif

using namespace kinetra;

namespace {

// Controls of template 100 that this window works with itself.

// Push buttons (Find among them) and the data file box keep their height when the
// window is resized.
constexpr int kKeepHeight[] = {1001, 1007, 1008, 1009, 1011, 1013, 1016, 1021, 1026, 1073, IDC_FIND};
// Labels of the cursor readout, in the order their font is set.
constexpr int kReadoutLabels[] = {IDC_READOUT_X_DIFF, IDC_READOUT_Y_DIFF, IDC_READOUT_X, IDC_READOUT_Y};

// Skins of the window and of six of its controls.
constexpr const char* kWindowSkin = "KNT_68_DL";
struct ControlSkin {
    int id;
    const char* skin;
};
constexpr ControlSkin kControlSkins[] = {{1007, "Button_Save"}, {1015, "Edit_Rec"},  {1014, "Combo_Edit"},
                                         {1012, "Combo_Edit"},  {1097, "Radio_Get"}, {1098, "Radio_Get"}};

constexpr int kDrawLengthStart = 100;
constexpr int kTrackBarMax = 100; // a track bar's own range is 0..100 until it is set
constexpr int kMaxTipWidth = 159;
// The port box makes room for the usual device names (/dev/ttyS0, /dev/ttyACM0).
constexpr const char* kUsualPortName = "/dev/ttyUSB0";

// The fonts named by the template, and the faces that stand in for them here.
struct FontSubstitute {
    const char* name;
    const char* substitute;
};
constexpr FontSubstitute kFontSubstitutes[] = {{"Times New Roman", "Liberation Serif"},
                                               {"微软雅黑", "Noto Sans CJK SC"}};

QColor rgb(int r, int g, int b) {
    return QColor(r, g, b);
}

bool keepsHeight(int id) {
    return std::find(std::begin(kKeepHeight), std::end(kKeepHeight), id) != std::end(kKeepHeight);
}

} // namespace

namespace kinetra {

QRect DialogUnits::toPixels(int x, int y, int w, int h) const {
    auto mul = [](int v, double num, int den) { return static_cast<int>(std::lround(v * num / den)); };
    const int left = mul(x, avgWidth, 4);
    const int top = mul(y, height, 8);
    return QRect(left, top, mul(x + w, avgWidth, 4) - left, mul(y + h, height, 8) - top);
}

DialogUnits dialogUnitsOf(const QFont& font) {
    // The average width of the 52 Latin letters, rounded, as dialog units count it.
    static const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics fm(font);
    return DialogUnits{static_cast<double>((fm.horizontalAdvance(letters) + 26) / 52),
                       static_cast<double>(fm.height())};
}

int scaleCoordinate(int v, float f) {
    return static_cast<int>(static_cast<float>(v) * f + 0.5);
}

QRect scaleChildRect(const QRect& r, float fx, float fy, bool keepHeight) {
    // QRect's right/bottom are inclusive; the layout works on exclusive edges.
    const int left = scaleCoordinate(r.x(), fx);
    const int top = scaleCoordinate(r.y(), fy);
    const int right = scaleCoordinate(r.x() + r.width(), fx);
    const int bottom = keepHeight ? top + r.height() : scaleCoordinate(r.y() + r.height(), fy);
    return QRect(left, top, right - left, bottom - top);
}

bool isWebAddress(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

void CToolTipCtrl::AddTool(QWidget* tool, const QString& text) {
    m_tips[tool] = text;
    tool->installEventFilter(this);
}

QString CToolTipCtrl::GetText(const QWidget* tool) const {
    auto it = m_tips.find(tool);
    return it == m_tips.end() ? QString() : it->second;
}

bool CToolTipCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip || !m_bActive) return false;
    auto* tool = qobject_cast<QWidget*>(watched);
    const QString text = GetText(tool);
    if (text.isEmpty()) return false;
    // A table of fixed width makes the tip wrap at the maximum width.
    const QString wrapped = QStringLiteral("<table width=\"%1\"><tr><td>%2</td></tr></table>")
                                .arg(m_nMaxWidth)
                                .arg(text.toHtmlEscaped());
    QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), wrapped, tool);
    return true;
}

} // namespace kinetra

CMultiLineEdit::CMultiLineEdit(bool upperCase, QWidget* parent)
    : QPlainTextEdit(parent), m_bUpperCase(upperCase) {}

int CMultiLineEdit::GetTextLength() const {
    return document()->characterCount() - 1;
}

void CMultiLineEdit::ReplaceSel(const QString& text) {
    QTextCursor cursor = textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    QString insert = m_bUpperCase ? text.toUpper() : text;
    if (m_nLimit > 0) insert.truncate(std::max(0, m_nLimit - (GetTextLength() - selected)));
    if (insert.isEmpty() && selected == 0) return;
    cursor.insertText(insert);
    setTextCursor(cursor);
}

void CMultiLineEdit::keyPressEvent(QKeyEvent* e) {
    const QString text = e->text();
    if (!text.isEmpty() && text.at(0).isPrint() &&
        (e->modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier)) == 0 && !isReadOnly()) {
        ReplaceSel(text);
        return;
    }
    QPlainTextEdit::keyPressEvent(e);
}

void CMultiLineEdit::SetShownLinesOnly(bool on) {
    m_bShownLinesOnly = on;
    FitShownLines();
}

void CMultiLineEdit::FitShownLines() {
    // The lines the box shows, one partly shown, and the one being written.
    const int spacing = std::max(1, fontMetrics().lineSpacing());
    setMaximumBlockCount(m_bShownLinesOnly ? viewport()->height() / spacing + 2 : 0);
}

void CMultiLineEdit::resizeEvent(QResizeEvent* e) {
    QPlainTextEdit::resizeEvent(e);
    if (m_bShownLinesOnly) FitShownLines();
}

void CMultiLineEdit::insertFromMimeData(const QMimeData* source) {
    if (source->hasText()) ReplaceSel(source->text());
}

CKinetraDlg::CKinetraDlg(QWidget* parent, std::unique_ptr<TimerService> timers, PortRoots ports)
    : QDialog(parent), m_timers(std::move(timers)),
      m_messages(this, [this](unsigned msg, WPARAM w, LPARAM l) { return WindowProc(msg, w, l); }),
      m_subsystems(std::make_unique<Subsystems>(*this, std::move(ports))) {
    if (!m_timers) m_timers = std::make_unique<QtTimerService>();
    m_timers->setHandler([this](int id) { OnTimer(id); });
    m_hIcon = QIcon(QPixmap::fromImage(loadPicture(128)));
}

// A window ended without the close request (Escape) still ends its threads here.
CKinetraDlg::~CKinetraDlg() {
    ShutDownAcquisition();
}

bool CKinetraDlg::Create() {
    if (m_bCreated) return true;
    m_bCreated = true;
    static const bool substituted = [] {
        for (const FontSubstitute& f : kFontSubstitutes)
            QFont::insertSubstitution(QString::fromUtf8(f.name), QString::fromUtf8(f.substitute));
        return true;
    }();
    Q_UNUSED(substituted);
    qApp->installEventFilter(this);
    setMouseTracking(true); // the hand cursor over the link area

    const DialogTemplate& tmpl = dialogTemplate(resourceLanguage());
    setWindowTitle(QString::fromUtf8(tmpl.caption));
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    QFont font(QString::fromUtf8(tmpl.fontName));
    font.setPointSize(tmpl.fontPointSize);
    setFont(font);
    m_units = dialogUnitsOf(font);
    resize(m_units.toPixels(0, 0, tmpl.width, tmpl.height).size());
    QButtonGroup* group = nullptr;
    for (const DialogControl& c : tmpl.controls) {
        QWidget* w = CreateControl(c, m_units);
        m_controls[c.id] = w;
        (c.rect.y >= kArtStatusRowTop ? m_statusSpans : m_spans)[c.id] =
            CWidthMap::Span{c.rect.x, c.rect.x + c.rect.w};
        if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            if ((c.style & ControlStyle::Group) != 0 || group == nullptr) {
                group = new QButtonGroup(this);
                m_radioGroups.push_back(group);
            }
            group->addButton(radio, group->buttons().size());
        }
    }
    CreateFindButton(m_units);
    BindControls();
    OnCreate();
    OnInitDialog();
    return true;
}

QWidget* CKinetraDlg::CreateControl(const DialogControl& c, const DialogUnits& units) {
    const QString text = QString::fromUtf8(c.text);
    QRect rect = units.toPixels(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
    QWidget* w = nullptr;
    switch (c.kind) {
    case ControlKind::Chart:
        w = new chart::CChartCtrl(this);
        break;
    case ControlKind::PushButton: {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false); // Enter never presses a button of this window
        w = b;
        break;
    }
    case ControlKind::BitmapButton:
        w = new CBmpButton(this);
        break;
    case ControlKind::DropDownList:
    case ControlKind::DropDownEdit: {
        auto* combo = new QComboBox(this);
        combo->setEditable(c.kind == ControlKind::DropDownEdit);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The template's height is that of the dropped list; the box itself is as
        // high as its font makes it, whatever the window's size.
        rect.setHeight(combo->sizeHint().height());
        w = combo;
        break;
    }
    case ControlKind::MultiLineEdit: {
        auto* edit = new CMultiLineEdit((c.style & ControlStyle::UpperCase) != 0, this);
        edit->setVerticalScrollBarPolicy((c.style & ControlStyle::VScroll) != 0 ? Qt::ScrollBarAlwaysOn
                                                                                : Qt::ScrollBarAlwaysOff);
        edit->setTabChangesFocus(true);
        edit->setReadOnly((c.style & ControlStyle::ReadOnly) != 0);
        w = edit;
        break;
    }
    case ControlKind::SingleLineEdit: {
        auto* edit = new QLineEdit(text, this);
        edit->setReadOnly((c.style & ControlStyle::ReadOnly) != 0);
        w = edit;
        break;
    }
    case ControlKind::Label:
    case ControlKind::HelpMarker: {
        auto* label = new QLabel(text, this);
        Qt::Alignment h = Qt::AlignLeft;
        if ((c.style & ControlStyle::Centered) != 0) h = Qt::AlignHCenter;
        if ((c.style & ControlStyle::RightAligned) != 0) h = Qt::AlignRight;
        label->setAlignment(h | Qt::AlignVCenter);
        label->setAttribute(Qt::WA_TransparentForMouseEvents, (c.style & ControlStyle::Notify) == 0);
        w = label;
        break;
    }
    case ControlKind::TrackBar: {
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setRange(0, kTrackBarMax);
        slider->setTickPosition(QSlider::NoTicks);
        w = slider;
        break;
    }
    case ControlKind::RadioButton:
        w = new QRadioButton(text, this);
        break;
    case ControlKind::ListView: {
        auto* list = new CMyListCtrl(this);
        if ((c.style & ControlStyle::SingleSelection) != 0)
            list->setSelectionMode(QAbstractItemView::SingleSelection);
        w = list;
        break;
    }
    case ControlKind::Frame: {
        auto* frame = new QFrame(this);
        frame->setFrameShape(QFrame::NoFrame);
        w = frame;
        break;
    }
    }
    w->setObjectName(QStringLiteral("IDC_%1").arg(c.id));
    // Labels and radio buttons: black text over the background picture.
    if (c.kind == ControlKind::Label || c.kind == ControlKind::RadioButton) {
        QPalette p = w->palette();
        p.setColor(QPalette::WindowText, Qt::black);
        w->setPalette(p);
    }
    w->setGeometry(rect);
    if ((c.style & ControlStyle::Visible) == 0) w->hide();
    return w;
}

void CKinetraDlg::BindControls() {
    auto item = [this](int id) { return GetDlgItem(id); };
    m_chart = qobject_cast<chart::CChartCtrl*>(item(IDC_CHART));
    m_comboCom = qobject_cast<QComboBox*>(item(IDC_COM));
    m_comboBaud = qobject_cast<QComboBox*>(item(IDC_BAUD));
    m_comboDevBaud = qobject_cast<QComboBox*>(item(IDC_DEV_BAUD));
    m_comboDevRate = qobject_cast<QComboBox*>(item(IDC_DEV_RATE));
    m_comboParity = qobject_cast<QComboBox*>(item(IDC_PARITY));
    m_comboDevParity = qobject_cast<QComboBox*>(item(IDC_DEV_PARITY));
    m_comboDevAddr = qobject_cast<QComboBox*>(item(IDC_DEV_ADDR));
    m_btnChartView = qobject_cast<CBmpButton*>(item(IDC_CHART_VIEW));
    m_btnOpen = qobject_cast<QPushButton*>(item(IDC_OPEN));
    m_sliderDrawLength = qobject_cast<QSlider*>(item(IDC_DRAW_LENGTH));
    m_listValues = qobject_cast<CMyListCtrl*>(item(IDC_VALUES));
    m_valueTable = std::make_unique<CValueTable>(*m_listValues);
    m_staticErrors = qobject_cast<QLabel*>(item(IDC_ERRORS));
    m_staticRate = qobject_cast<QLabel*>(item(IDC_RATE));
    m_editTrace = dynamic_cast<CMultiLineEdit*>(item(IDC_TRACE));
    m_comboModel = qobject_cast<QComboBox*>(item(IDC_MODEL));
    m_comboProtocol = qobject_cast<QComboBox*>(item(IDC_PROTOCOL));
    m_comboAddr = qobject_cast<QComboBox*>(item(IDC_ADDR));
    m_comboMode = qobject_cast<QComboBox*>(item(IDC_MODE));

    for (int id : {IDC_LANG_CHINESE, IDC_LANG_ENGLISH})
        if (auto* radio = qobject_cast<QRadioButton*>(item(id)))
            connect(radio, &QRadioButton::clicked, this, &CKinetraDlg::OnLanguageRadio);
}

QWidget* CKinetraDlg::GetDlgItem(int id) const {
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

QRect CKinetraDlg::ControlRect(int id) const {
    const QWidget* w = GetDlgItem(id);
    return w == nullptr ? QRect() : w->geometry();
}

int CKinetraDlg::DoModal() {
    Create();
    return exec();
}

LRESULT CKinetraDlg::SendMessage(unsigned msg, WPARAM wParam, LPARAM lParam) const {
    return m_messages.Send(msg, wParam, lParam);
}

namespace {
// A posted window message: an event of its own kind, so that serving the calls
// other threads wait in (queued calls) never runs a posted message early.
class CPostedMessage : public QEvent {
public:
    static QEvent::Type kind() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    CPostedMessage(unsigned m, WPARAM w, LPARAM l) : QEvent(kind()), msg(m), wParam(w), lParam(l) {}
    unsigned msg;
    WPARAM wParam;
    LPARAM lParam;
};
} // namespace

bool CKinetraDlg::PostMessage(unsigned msg, WPARAM wParam, LPARAM lParam) const {
    QCoreApplication::postEvent(const_cast<CKinetraDlg*>(this), new CPostedMessage(msg, wParam, lParam));
    return true;
}

void CKinetraDlg::SetTimer(int id, int periodMs) {
    m_timers->setTimer(id, periodMs);
}
void CKinetraDlg::KillTimer(int id) {
    m_timers->killTimer(id);
}

void CKinetraDlg::UpdateData(bool save) {
    // Radio groups in template order: the unit radios, then the language radios.
    int* values[] = {&m_nUnit, &g_nLanguage};
    for (std::size_t i = 0; i < m_radioGroups.size() && i < std::size(values); ++i) {
        QButtonGroup* group = m_radioGroups[i];
        if (save) {
            *values[i] = group->checkedId(); // -1 when none is checked
        } else if (QAbstractButton* b = group->button(*values[i])) {
            b->setChecked(true);
        }
    }
}

// ---------------------------------------------------------------------------
// Creation and initialisation

void CKinetraDlg::OnCreate() {
    // The program folder is the one the program was started from, even where its bin/
    // holds only a link to the installed program (a user's own program folder).
    const QStringList arguments = QCoreApplication::arguments();
    g_strDataPath = defaultDataFolder(
        startedProgramPath(arguments.value(0).toStdString(), QDir::currentPath().toStdString(),
                           QCoreApplication::applicationFilePath().toStdString()));
    struct Loaded {
        int id;
        std::string* target;
    };
    for (const Loaded& s :
         {Loaded{kStrAnswerOutput, &g_strAnswerOutput}, Loaded{kStrAutoOutput, &g_strAutoOutput},
          Loaded{kStrPortOpenFailed, &g_strPortOpenFailed}}) {
        const QString text = loadResString(s.id);
        if (!text.isEmpty()) *s.target = text.toStdString();
    }
}

bool CKinetraDlg::OnInitDialog() {
    UpdateData(false);
    setWindowIcon(m_hIcon);
    m_nInitWidth = frameGeometry().width();
    m_nInitHeight = frameGeometry().height();
    m_nClientWidth = width();
    m_nClientHeight = height();
    if (const QScreen* s = screen()) {
        m_nScreenWidth = s->geometry().width();
        m_nScreenHeight = s->geometry().height();
    }
    m_sliderDrawLength->setValue(kDrawLengthStart);
    FillLists();
    SetupFontsAndColors();
    m_valueTable->Setup(static_cast<Language>(g_nLanguage), SensorModel::TX610A,
                        static_cast<AccelUnit>(m_nUnit));
    SetupChart();
    UpdateChartViewButton();
    ApplySkin();
    PlaceToolbar();
    LoadSettings();
    FitLayoutToTexts(); // with the lists filled and the skin applied
    m_nInitWidth = frameGeometry().width();
    m_nInitHeight = frameGeometry().height();
    m_nClientWidth = width();
    m_nClientHeight = height();
    m_toolTip = new CToolTipCtrl(this);
    InitToolTips();
    NameUncaptionedControls();
    SetTimer(kTimerRate, kRatePeriodMs);
    m_editTrace->SetLimitText(static_cast<int>(kTraceBoxLimit));
    m_editTrace->SetShownLinesOnly(true);
    m_rcLink = ControlRect(IDC_LINK);
    m_subsystems->poller.Start(); // paused until acquisition finds a sensor that answers
    m_bLayoutReady = true;
    // Never larger than the screen; as small as the window opens on the smallest
    // screen it is made for (never so narrow that a text is cut).
    setMinimumSize(std::min(m_nClientWidth, std::max(static_cast<int>(std::ceil(m_widthMap.narrowestWidth())),
                                                     kSmallestScreenWidth - kFrameAllowanceWidth)),
                   std::min(m_nClientHeight, kSmallestScreenHeight - kFrameAllowanceHeight));
    // On a screen smaller than the window the window keeps its size.
    if (m_nScreenWidth > 0)
        setMaximumSize(std::max(m_nClientWidth, m_nScreenWidth - (m_nInitWidth - m_nClientWidth)),
                       std::max(m_nClientHeight, m_nScreenHeight - (m_nInitHeight - m_nClientHeight)));
    // The top-left corner of the screen's available area (0, 0 without panels).
    move(screen() != nullptr ? screen()->availableGeometry().topLeft() : QPoint(0, 0));
    m_btnOpen->setFocus();
    OnSize(width(), height());
    ConnectHandlers();
    StartupConnect();
    InitDataLog();   // the first data file path, shown in 1073
    FitComboLists(); // with the ports listed and the settings shown
    return false;
}

void CKinetraDlg::ApplySkin() {
    SkinApplyWindow(this, kWindowSkin); // an unskinned window works the same
    for (const ControlSkin& c : kControlSkins)
        if (QWidget* w = GetDlgItem(c.id)) SkinApplyControl(w, c.skin, kWindowSkin);
    SkinApplyScrollBars(this, SB_BOTH);
}

void CKinetraDlg::PlaceToolbar() {
    m_toolbarDlg = new CToolbarDlg(static_cast<int>(resourceLanguage()), this);
    m_toolbarDlg->OnInitDialog();
    m_toolbarDlg->SetFlagSource(
        [this](int command) { return m_chartViews ? m_chartViews->FlagSet(command) : true; });
    connect(m_toolbarDlg, &CToolbarDlg::command, this, &CKinetraDlg::OnCommand);
    m_toolbarDlg->setGeometry(ControlRect(IDC_TOOLBAR_PLACE));
    m_toolbarDlg->show();
}

void CKinetraDlg::SetupFontsAndColors() {
    m_curveColor = {rgb(255, 0, 0), rgb(0, 139, 0), rgb(0, 0, 0)};
    m_fontLabel = QFont(QStringLiteral("Times New Roman"));
    m_fontLabel.setPixelSize(12);
    m_fontLabel.setWeight(QFont::Medium);
    m_fontLabel.setFixedPitch(true);
    m_fontLabel.setStyleHint(QFont::TypeWriter);
    for (int id : kReadoutLabels)
        if (QWidget* w = GetDlgItem(id)) w->setFont(m_fontLabel);
}

void CKinetraDlg::InitToolTips() {
    m_toolTip->Activate(true);
    m_toolTip->SetMaxTipWidth(kMaxTipWidth);
    for (const DialogControl& c : dialogTemplate(resourceLanguage()).controls) {
        if (c.tipString == 0) continue;
        if (QWidget* w = GetDlgItem(c.id)) m_toolTip->AddTool(w, loadResString(c.tipString));
    }
}

void CKinetraDlg::NameUncaptionedControls() {
    // (The four "Set" buttons share their caption: each is named after what it sets.)
    // Named after the label in front of them, without its colon.
    constexpr std::pair<int, int> kNamedByLabel[] = {{IDC_ADDR, 1040}, {IDC_DRAW_LENGTH, 1047}};
    constexpr std::pair<int, int> kNamedByString[] = {{IDC_CHART, kStrChart},
                                                      {IDC_CHART_VIEW, kStrChartViewButton},
                                                      {IDC_TRACE, kStrTraceBox},
                                                      {IDC_VALUES, kStrValueTable},
                                                      {IDC_DATA_FILE, kStrDataFileBox},
                                                      {IDC_SET_BAUD, kStrSetDevBaud},
                                                      {IDC_SET_RATE, kStrSetDevRate},
                                                      {IDC_SET_ADDR, kStrSetDevAddr},
                                                      {IDC_SET_PARITY, kStrSetDevParity}};
    for (const auto& [id, labelId] : kNamedByLabel) {
        auto* label = qobject_cast<QLabel*>(GetDlgItem(labelId));
        QWidget* w = GetDlgItem(id);
        if (label == nullptr || w == nullptr) continue;
        QString name = label->text();
        name.remove(QRegularExpression(QStringLiteral("[\\s:：-]+$")));
        w->setAccessibleName(name);
    }
    for (const auto& [id, stringId] : kNamedByString)
        if (QWidget* w = GetDlgItem(id)) w->setAccessibleName(loadResString(stringId));
}

void CKinetraDlg::UpdateChartViewButton() {
    if (m_btnChartView == nullptr) return;
    m_btnChartView->m_rcButton = m_btnChartView->geometry();
    m_btnChartView->LoadChartViewPictures(g_nLanguage);
    m_btnChartView->update();
}

void CKinetraDlg::LoadSettings() {
    const SettingLists lists{g_strModelNames, m_comboProtocol->count(), m_comboBaud->count(),
                             m_comboParity->count()};
    const StoredSettings s =
        loadSettings(m_iniFile, lists, g_strModel, g_strDataPath, m_subsystems->acquisition.portRoots().dev);
    g_strModel = s.model;
    m_comboProtocol->setCurrentIndex(s.protocol);
    m_strAddr = s.addr;
    g_strDataPath = s.dataPath;
    if (s.modelIndex >= 0) {
        m_comboModel->setCurrentIndex(s.modelIndex);
        OnModelChange(s.modelIndex);
    }
    m_comboBaud->setCurrentIndex(s.baud);
    m_comboParity->setCurrentIndex(s.parity);
    m_comboAddr->setEditText(QString::fromStdString(m_strAddr));
    // The protocol's handler runs once the stored address is known, so a Modbus
    // protocol never starts on the broadcast address 0, which no sensor answers.
    ParseDeviceAddress(m_subsystems->protocol, m_strAddr);
    OnProtocolChange(s.protocol);
}

// ---------------------------------------------------------------------------
// Layout and painting

void CKinetraDlg::OnSize(int width, int height) {
    if (!m_bLayoutReady || (windowState() & Qt::WindowMinimized) || width <= 0 || height <= 0) return;
    if (m_nClientWidth <= 0 || m_nClientHeight <= 0) return;
    const float fx = static_cast<float>(width) / static_cast<float>(m_nClientWidth);
    const float fy = static_cast<float>(height) / static_cast<float>(m_nClientHeight);
    std::map<const QWidget*, int> ids;
    for (const auto& [id, w] : m_controls)
        ids[w] = id;
    // Down, the layout scales the last one; across, the width map places the controls
    // for the new width, so a narrow window takes its room from the chart and the
    // trace box, not from a text.
    LayOutWidth(width);
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) continue;
        auto it = ids.find(child);
        const bool keep = it != ids.end() && (keepsHeight(it->second) || qobject_cast<QComboBox*>(child));
        QRect r = scaleChildRect(child->geometry(), fx, fy, keep);
        if (it != ids.end())
            for (const auto& [spans, map] :
                 {std::pair{&m_spans, &m_widthMap}, std::pair{&m_statusSpans, &m_statusMap}})
                if (auto span = spans->find(it->second); span != spans->end()) {
                    const int left = map->toPixels(span->second.left);
                    r = QRect(left, r.y(), map->toPixels(span->second.right) - left, r.height());
                }
        child->setGeometry(r);
    }
    m_nClientWidth = width;
    m_nClientHeight = height;
    UpdateChartViewButton();
    m_rcLink = ControlRect(IDC_LINK);
    if (m_toolbarDlg) m_toolbarDlg->setGeometry(ControlRect(IDC_TOOLBAR_PLACE));
    LayoutValueList();
    FitComboLists();
    update();
}

void CKinetraDlg::LayoutValueList() {
    m_valueTable->Layout();
}

void CKinetraDlg::FitComboLists() {
    for (QComboBox* combo : findChildren<QComboBox*>(Qt::FindDirectChildrenOnly)) {
        int widest = 0;
        for (int i = 0; i < combo->count(); ++i)
            widest = std::max(widest, combo->view()->fontMetrics().horizontalAdvance(combo->itemText(i)));
        combo->view()->setMinimumWidth(widest + 4 * kComboTextMargin);
        // A device path is told apart by its end (/dev/serial/by-id/...-if00-port0),
        // an address or a model by its beginning.
        if (QLineEdit* line = combo->lineEdit())
            line->setCursorPosition(combo == m_comboCom ? static_cast<int>(line->text().size()) : 0);
    }
    // The port box may show only the end of a long path: its tip is the whole path,
    // whether chosen, typed or set by the program.
    if (QLineEdit* line = m_comboCom->lineEdit()) {
        m_comboCom->setToolTip(line->text());
        connect(line, &QLineEdit::textChanged, m_comboCom, &QWidget::setToolTip, Qt::UniqueConnection);
    }
}

namespace {

// Pixels of width a control gives its text now: its width less the frame, padding,
// arrow or indicator its style draws around the text. 0 for a control without
// a text of its own.
int textRoom(QWidget* w) {
    QStyle* style = w->style();
    if (auto* label = qobject_cast<QLabel*>(w)) return label->contentsRect().width() - 2 * label->margin();
    if (auto* radio = qobject_cast<QRadioButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(radio);
        opt.text = radio->text();
        return style->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio).width();
    }
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton opt;
        opt.initFrom(button);
        opt.text = button->text();
        return style->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width();
    }
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        QStyleOptionComboBox opt;
        opt.initFrom(combo);
        opt.editable = combo->isEditable();
        return style->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo).width() -
               (combo->isEditable() ? CKinetraDlg::kComboTextMargin : CKinetraDlg::kComboListTextMargin);
    }
    return 0;
}

} // namespace

int CKinetraDlg::WidthNeeded(int id) const {
    QWidget* w = GetDlgItem(id);
    if (w == nullptr) return 0;
    w->ensurePolished(); // measured with its skin
    if (w == m_listValues) return m_valueTable->WidthNeeded();
    // The chart toolbar's place: all its buttons, none behind an overflow arrow.
    if (id == IDC_TOOLBAR_PLACE) return m_toolbarDlg ? m_toolbarDlg->sizeHint().width() : 0;
    QStringList texts;
    // The usual device names show whole; a longer path shows its end, the whole of it
    // in the tip.
    if (w == m_comboCom) texts << QString::fromLatin1(kUsualPortName);
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* combo = qobject_cast<QComboBox*>(w); combo && w != m_comboCom) {
        texts << combo->currentText();
        for (int i = 0; i < combo->count(); ++i)
            texts << combo->itemText(i);
    }
    // The other captions the program gives a button.
    if (id == IDC_OPEN) texts << loadResString(kStrOpen) << loadResString(kStrClose);
    if (id == IDC_START_STOP) texts << loadResString(kStrStart) << loadResString(kStrStop);
    const QFontMetrics fm = w->fontMetrics();
    int widest = 0;
    for (const QString& text : texts)
        widest = std::max(widest, fm.horizontalAdvance(text));
    if (widest == 0) return 0;
    return widest + (w->width() - textRoom(w));
}

QRect CKinetraDlg::LayoutRect(int x, int y, int w, int h) const {
    const QRect down = m_units.toPixels(x, y, w, h);
    const CWidthMap& map = y >= kArtStatusRowTop ? m_statusMap : m_widthMap;
    const int left = map.toPixels(x);
    return QRect(left, down.y(), map.toPixels(x + w) - left, down.height());
}

void CKinetraDlg::LayOutWidth(int width) {
    m_widthMap.layOut(width);
    m_statusMap.layOut(m_widthMap.toPixels(kArtLeftColumnRight));
}

void CKinetraDlg::FitLayoutToTexts() {
    const DialogTemplate& tmpl = dialogTemplate(resourceLanguage());
    std::vector<int> edges{0, kArtLeftColumnRight, tmpl.width};
    for (const auto& [id, span] : m_spans) {
        edges.push_back(span.left);
        edges.push_back(span.right);
    }
    m_widthMap = CWidthMap(edges, m_units.avgWidth / 4.0);
    // Each control's span as wide as its own texts need, in the font's own scale.
    for (const auto& [id, span] : m_spans)
        m_widthMap.require(span, WidthNeeded(id));
    // The status row, within the left column, gives room from all its columns alike.
    std::vector<int> statusEdges{0, kArtLeftColumnRight};
    for (const auto& [id, span] : m_statusSpans) {
        statusEdges.push_back(span.left);
        statusEdges.push_back(span.right);
    }
    m_statusMap = CWidthMap(statusEdges, m_units.avgWidth / 4.0);
    for (const auto& [id, span] : m_statusSpans)
        m_statusMap.require(span, WidthNeeded(id));
    m_statusMap.setGivers({CWidthMap::Span{0, kArtLeftColumnRight}});
    // The main map keeps the status row's room in the left column.
    m_widthMap.require(CWidthMap::Span{0, kArtLeftColumnRight},
                       static_cast<int>(std::ceil(m_statusMap.narrowestWidth())));
    const auto spanOf = [this](int id) {
        const auto it = m_spans.find(id);
        return it == m_spans.end() ? CWidthMap::Span{} : it->second;
    };
    // A narrow screen: the chart gives room first, then the trace box, then every
    // column as far as its texts let it.
    m_widthMap.setGivers({spanOf(IDC_CHART), spanOf(IDC_TRACE), CWidthMap::Span{0, tmpl.width}});
    // Within the screen's available area: the largest default width where there is
    // room for it.
    int width = kMaxDefaultClientWidth;
    int height = m_units.toPixels(0, 0, tmpl.width, tmpl.height).height();
    if (const QScreen* s = screen()) {
        const QRect area = s->availableGeometry();
        width = std::min(width, area.width() - kFrameAllowanceWidth);
        height = std::min(height, area.height() - kFrameAllowanceHeight);
    }
    width = std::max(width, static_cast<int>(std::ceil(m_widthMap.narrowestWidth())));
    LayOutWidth(width);
    resize(width, m_units.toPixels(0, 0, tmpl.width, tmpl.height).height());
    for (const DialogControl& c : tmpl.controls) {
        QWidget* w = GetDlgItem(c.id);
        if (w == nullptr) continue;
        QRect r = LayoutRect(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
        if (qobject_cast<QComboBox*>(w)) r.setHeight(w->height()); // as high as its font makes it
        w->setGeometry(r);
    }
    PlaceFindButton();
    // A screen too low for the template's height: the proportional layout brings the
    // window down to it.
    if (height < this->height()) {
        m_nClientWidth = width;
        m_nClientHeight = this->height();
        m_bLayoutReady = true;
        resize(width, height);
        OnSize(width, height);
        m_bLayoutReady = false;
    }
    if (m_toolbarDlg) m_toolbarDlg->setGeometry(ControlRect(IDC_TOOLBAR_PLACE));
    UpdateChartViewButton();
}

void CKinetraDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (m_background.size() != size()) {
        // Stretched once per size, smoothly; a paint then only copies it. Across, each
        // column of the picture goes where the width map puts that column's controls,
        // so the panels stay behind them (the status row's panel by its own map).
        const QImage picture = loadPicture(g_nBackgroundBitmap);
        m_background = QPixmap();
        const std::vector<double>& edges = m_widthMap.edges();
        const double templateWidth = edges.empty() ? 0 : edges.back();
        if (!picture.isNull() && templateWidth > 0) {
            const QImage tall =
                picture.scaled(picture.width(), height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
            QImage stretched(size(), QImage::Format_RGB32);
            stretched.fill(Qt::white);
            QPainter p(&stretched);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            const double perUnit = tall.width() / templateWidth;
            const int templateHeight = dialogTemplate(resourceLanguage()).height;
            const int statusTop = height() * kArtStatusRowTop / std::max(1, templateHeight);
            // The columns of map between dialog units from and to, over rows top..bottom.
            auto strip = [&](const CWidthMap& map, double from, double to, int top, int bottom) {
                const std::vector<double>& e = map.edges();
                for (std::size_t i = 0; i + 1 < e.size(); ++i) {
                    if (e[i] < from || e[i + 1] > to) continue;
                    const int left = map.toPixels(static_cast<int>(e[i]));
                    const int right =
                        e[i + 1] >= templateWidth ? width() : map.toPixels(static_cast<int>(e[i + 1]));
                    if (right <= left || bottom <= top) continue;
                    p.drawImage(QRectF(left, top, right - left, bottom - top), tall,
                                QRectF(e[i] * perUnit, top, (e[i + 1] - e[i]) * perUnit, bottom - top));
                }
            };
            strip(m_widthMap, 0, templateWidth, 0, statusTop);
            strip(m_statusMap, 0, kArtLeftColumnRight, statusTop, height());
            strip(m_widthMap, kArtLeftColumnRight, templateWidth, statusTop, height());
            p.end();
            m_background = QPixmap::fromImage(stretched);
        } else if (!picture.isNull()) {
            m_background =
                QPixmap::fromImage(picture.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        }
    }
    if (m_background.isNull())
        painter.fillRect(rect(), palette().window());
    else
        painter.drawPixmap(0, 0, m_background);
}

void CKinetraDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    OnSize(width(), height());
}

void CKinetraDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) update();
}

// ---------------------------------------------------------------------------
// Link area, language, keys and close

bool CKinetraDlg::IsOverLink(const QPoint& p) const {
    // Strictly inside: a point on the border is outside. QRect's right() and
    // bottom() are one pixel short of the edge.
    const QRect& r = m_rcLink;
    return r.left() < p.x() && p.x() < r.left() + r.width() && r.top() < p.y() &&
           p.y() < r.top() + r.height();
}

void CKinetraDlg::mouseMoveEvent(QMouseEvent* event) {
    if (IsOverLink(event->position().toPoint()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QDialog::mouseMoveEvent(event);
}

void CKinetraDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) OnLinkClicked(event->position().toPoint());
    QDialog::mouseReleaseEvent(event);
}

void CKinetraDlg::OnLinkClicked(const QPoint& point) {
    if (!IsOverLink(point)) return;
    const QString address = QStringLiteral(KINETRA_LINK_URL);
    if (isWebAddress(address)) QDesktopServices::openUrl(QUrl(address));
}

void CKinetraDlg::OnLanguageRadio() {
    UpdateData(true);
    if (!m_iniFile.Exists()) return;
    if (g_nLanguage == 1) {
        m_iniFile.WriteValue(config::kLanguage, config::kLanguageEnglish);
        MessageBox(this, QStringLiteral("Restart to take effect!!"), QStringLiteral("Message"), MB_OK);
    } else {
        m_iniFile.WriteValue(config::kLanguage, config::kLanguageChinese);
        MessageBox(this, QStringLiteral("重启软件生效!!"), QStringLiteral("提示"), MB_OK);
    }
}

bool CKinetraDlg::event(QEvent* event) {
    if (event->type() == CPostedMessage::kind()) {
        const auto* m = static_cast<const CPostedMessage*>(event);
        WindowProc(m->msg, m->wParam, m->lParam);
        return true;
    }
    if (event->type() == QEvent::Show && !m_bCreated) Create();
    return QDialog::event(event);
}

// Sees every event of the program before it is delivered: a press of Enter in this
// window or any of its controls is swallowed. (Drop-down lists are windows of their
// own: Enter there still picks the entry.)
bool CKinetraDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto* widget = qobject_cast<QWidget*>(watched);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && widget != nullptr &&
            widget->window() == this)
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void CKinetraDlg::closeEvent(QCloseEvent* event) {
    OnClose();
    QDialog::closeEvent(event);
}

void CKinetraDlg::OnClose() {
    ShutDownAcquisition();
}

// ---------------------------------------------------------------------------
// Dispatchers

LRESULT CKinetraDlg::WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_TX_FRAME:
        return m_subsystems->acquisition.OnTxFrame(reinterpret_cast<const std::uint8_t*>(wParam), lParam);
    case WM_RX_68:
    case WM_RX_MODBUS:
        return OnRxBlock(msg, wParam, lParam);
    case WM_SETTING_REPLY:
        m_subsystems->settings.OnSettingsAnswer();
        return 0;
    case WM_RX_WAITING:
        m_subsystems->link.wokenForBlocks();
        return 0;
    case WM_PORT_LOST: {
        // The blocks read before the loss are parsed before the window waits for the
        // device, whether or not their wake-up has come yet.
        m_subsystems->link.handleWaitingBlocks();
        const auto [text, caption] = m_subsystems->link.takePortLostText();
        m_subsystems->acquisition.OnPortLost(text, caption);
        return 0;
    }
    case WM_SPECTRUM_REDRAW:
        return OnSpectrumRedraw();
    default:
        return 0;
    }
}

void CKinetraDlg::OnTimer(int id) {
    m_subsystems->acquisition.OnTimer(id);
}

void CKinetraDlg::OnCommand(int id) {
    switch (id) {
    case IDC_OPEN:
        OnOpenClose();
        break;
    case CmdStartDrawing:
    case CmdStopDrawing:
    case CmdCrossHair:
    case CmdHorizontalRuler:
    case CmdBottomAxis:
    case CmdLeftAxis:
    case CmdCurveX:
    case CmdCurveY:
    case CmdCurveZ:
    case CmdVerticalRuler:
    case CmdShowMouse:
    case CmdSavePicture:
        OnToolbarCommand(id);
        break;
    default:
        OnSettingsCommand(id);
        break;
    }
}
