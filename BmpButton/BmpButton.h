// CBmpButton: the two-half picture button above the chart (control 1002) that
// chooses the chart view. The left half stands for the waveform view, the right half
// for the spectrum view; the half under the mouse gets a hover overlay.
//
// Pictures (530 x 30, two halves of 265 x 30; ids are resources, see Pictures.h):
//   left half selected   m_bmpLeftOn     197 Chinese, 198 English
//   right half selected  m_bmpRightOn    194 Chinese, 195 English
//   mouse over left      m_bmpHoverLeft  196 (both languages)
//   mouse over right     m_bmpHoverRight 199 (both languages)
// A hover picture is white except over its half, and is combined with the shown
// picture by bitwise AND, so it only darkens the half under the mouse.
//
// Use by the main window (at initialisation and after every layout):
//   button.m_rcButton = button.geometry();          // only width and height are used
//   button.LoadChartViewPictures(g_nLanguage);      // or LoadBitmaps + LoadScaledBitmap
//   button.SetChartViewSource([&] { return chartView; });  // 0 waveform, 1 spectrum
// A click emits clicked() and halfClicked(g_nHoverHalf): the clicked half is the half
// the mouse was last seen over.
#pragma once

#include <QImage>
#include <QPushButton>
#include <QRect>

#include <functional>

// The half of the chart-view button under the mouse: 0 left, 1 right. Written by the
// button on every mouse move over it, read by the window's view switch.
extern int g_nHoverHalf;

// Picture ids of the chart-view button in one language (0 Chinese, 1 English).
struct ChartViewPictures {
    int leftOn;     // left half selected; also the normal, pressed and disabled picture
    int rightOn;    // right half selected
    int hoverLeft;  // overlay for the mouse over the left half
    int hoverRight; // overlay for the mouse over the right half; also the focus picture
};
ChartViewPictures chartViewPictures(int language);

class CBmpButton : public QPushButton {
    Q_OBJECT
public:
    explicit CBmpButton(QWidget* parent = nullptr);
    ~CBmpButton() override;

    // The four plain pictures of a bitmap button (resource ids, 0 for none), loaded
    // unscaled. The button only asks whether they exist: pressed, disabled and focus
    // pictures switch the overlay rules of DrawItem on. False if normal is missing.
    bool LoadBitmaps(int normal, int pressed = 0, int focus = 0, int disabled = 0);

    // Loads picture id into target, stretched into its top-left m_rcButton.size()
    // area. The target keeps the picture's own size, grown to the button's size
    // where the button is larger. On failure target is empty and false returned.
    bool LoadScaledBitmap(QImage& target, int id);

    // The framework pictures and the four scaled ones of one language (0 Chinese,
    // 1 English); true when all loaded.
    bool LoadChartViewPictures(int language);

    // Where the button reads the current chart view (0 waveform = left half
    // selected, 1 spectrum = right half selected). Unset: always 0.
    void SetChartViewSource(std::function<int()> chartView);

    // Draws one pass onto dc at rcItem: the selected picture, then the overlay
    // combined by AND. Called by paintEvent with the button's state.
    void DrawItem(QPainter& dc, const QRect& rcItem, bool pressed, bool disabled);

    bool m_bHover = false;  // the mouse is over the button
    const QImage* m_pShown; // picture of the current drawing pass
    QImage m_bmpHoverLeft;
    QImage m_bmpLeftOn;
    QImage m_bmpHoverRight;
    QImage m_bmpRightOn;
    QRect m_rcButton; // set by the main window; width and height are used

signals:
    void halfClicked(int half);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QImage m_bmpNormal, m_bmpPressed, m_bmpFocus, m_bmpDisabled;
    std::function<int()> m_chartView;
};
