/*
 * Builds the chart toolbar from a picture strip and resolves its tips on demand. CreateToolbar
 * cuts one icon per entry of kToolbarButtons, keeps each command id in its action's data and
 * forwards clicks as command(id). TipText asks the flag source about the command, picks the set or
 * clear string id through toolbarTipString and loads it in the start-up language. The same lookup
 * feeds the accessible names and the tooltip events that eventFilter catches on each button, so
 * both do nothing before CreateToolbar has succeeded.
 */
#include "app/ToolbarDlg.h"

#include "platform/MessageBox.h"
#include "res/StringTable.h"
#include "res/pictures/Pictures.h"

#include <QAction>
#include <QDebug>
#include <QHelpEvent>
#include <QPainter>
#include <QPixmap>
#include <QToolBar>
#include <QToolTip>
#include <QVBoxLayout>

namespace kinetra {

// A linear scan of the bar's buttons; a command not on the bar yields 0, which TipText turns into
// an empty tip.
int toolbarTipString(int command, bool flagSet) {
    for (const ToolbarButton& button : kToolbarButtons)
        if (button.command == command) return flagSet ? button.tipWhenSet : button.tipWhenClear;
    return 0;
}

} // namespace kinetra

namespace {

constexpr int kToolbarStrip = 186;
constexpr int kImageWidth = 18, kImageHeight = 17;
constexpr int kButtonWidth = kImageWidth, kButtonHeight = kImageHeight;
const char* const kCreateFailed = "Failed to create the toolbar!";

// Image n of the strip, white made transparent.
QIcon stripImage(const QImage& strip, int n) {
    // The copy is cell n of the strip, from x = n * 18, converted to ARGB32 so that it has an
    // alpha channel the loop below can clear.
    QImage image =
        strip.copy(n * kImageWidth, 0, kImageWidth, kImageHeight).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        // Only pure white (255, 255, 255) becomes transparent; near-white pixels stay opaque.
        for (int x = 0; x < image.width(); ++x)
            if (qRed(line[x]) == 255 && qGreen(line[x]) == 255 && qBlue(line[x]) == 255)
                line[x] = qRgba(255, 255, 255, 0);
    }
    return QIcon(QPixmap::fromImage(image));
}

} // namespace

CToolbarDlg::CToolbarDlg(int language, QWidget* parent) : QWidget(parent), m_nLanguage(language) {}

CToolbarDlg::~CToolbarDlg() = default;

bool CToolbarDlg::OnInitDialog() {
    return CreateToolbar(kinetra::loadPicture(kToolbarStrip));
}

bool CToolbarDlg::CreateToolbar(const QImage& strip) {
    const int images = static_cast<int>(kinetra::kToolbarButtons.size());
    // Each button needs its own image, so twelve buttons need a strip at least 216 pixels wide and
    // 17 high; a smaller strip fails before any widget is made, leaving m_toolBar null.
    if (strip.width() < images * kImageWidth || strip.height() < kImageHeight) {
        qDebug().noquote() << kCreateFailed;
        kinetra::MessageBox(this, QString::fromUtf8(kCreateFailed), QString(), kinetra::MB_OK);
        return false;
    }

    m_toolBar = new QToolBar(this);
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_toolBar->setIconSize(QSize(kImageWidth, kImageHeight));
    m_toolBar->setContentsMargins(0, 0, 0, 0);
    // Compact buttons, so that all twelve fit the narrow place above the chart.
    m_toolBar->setStyleSheet(QStringLiteral("QToolBar { border: 0px; padding: 0px; spacing: 0px; }"
                                            "QToolButton { padding: 0px; margin: 0px; min-width: %1px;"
                                            " max-width: %1px; min-height: %2px; max-height: %2px; }")
                                 .arg(kButtonWidth)
                                 .arg(kButtonHeight));
    for (int n = 0; n < images; ++n) {
        // The action's data is the only link eventFilter and UpdateAccessibleNames have from a
        // button back to its command.
        const int id = kinetra::kToolbarButtons[static_cast<std::size_t>(n)].command;
        QAction* action = m_toolBar->addAction(stripImage(strip, n), QString());
        action->setData(id);
        connect(action, &QAction::triggered, this, [this, id] { emit command(id); });
        // Tooltip events of each button come to eventFilter, so a tip is looked up at each request
        // instead of being fixed here.
        if (QWidget* button = m_toolBar->widgetForAction(action)) button->installEventFilter(this);
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolBar, 0, Qt::AlignTop | Qt::AlignLeft);
    m_toolBar->show();
    UpdateAccessibleNames();
    return true;
}

void CToolbarDlg::SetFlagSource(std::function<bool(int command)> flagSet) {
    m_flagSet = std::move(flagSet);
    UpdateAccessibleNames();
}

QString CToolbarDlg::TipText(int command) const {
    // Without a flag source every flag counts as set, so CmdCrossHair gives string 124 and
    // CmdBottomAxis 134.
    const int stringId = kinetra::toolbarTipString(command, m_flagSet ? m_flagSet(command) : true);
    if (stringId == 0) return QString();
    // Any value other than 1 selects Chinese.
    const auto language = m_nLanguage == 1 ? kinetra::Language::English : kinetra::Language::Chinese;
    return QString::fromUtf8(kinetra::loadString(stringId, language));
}

void CToolbarDlg::UpdateAccessibleNames() {
    if (!m_toolBar) return;
    for (QAction* action : m_toolBar->actions()) {
        const QString tip = TipText(action->data().toInt());
        action->setText(tip);
        if (QWidget* button = m_toolBar->widgetForAction(action)) button->setAccessibleName(tip);
    }
}

bool CToolbarDlg::OnToolTipText(int id, QString& text) {
    if (id == 0) return false;
    // An empty tip leaves m_strTip as it was, so an id that is no toolbar command repeats the last
    // tip given.
    if (const QString tip = TipText(id); !tip.isEmpty()) m_strTip = tip;
    text = m_strTip;
    return true;
}

void CToolbarDlg::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

bool CToolbarDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ToolTip || !m_toolBar) return QWidget::eventFilter(watched, event);
    int id = 0;
    // A widget with no matching action leaves id 0, which OnToolTipText refuses, so the tip is
    // hidden.
    for (QAction* action : m_toolBar->actions())
        if (m_toolBar->widgetForAction(action) == watched) id = action->data().toInt();
    QString text;
    auto* help = static_cast<QHelpEvent*>(event);
    if (OnToolTipText(id, text) && !text.isEmpty())
        QToolTip::showText(help->globalPos(), text, qobject_cast<QWidget*>(watched));
    else
        QToolTip::hideText();
    // The tooltip event is consumed in every case, so the button's own tooltip handling never
    // runs.
    return true;
}
