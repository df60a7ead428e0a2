// The chart kit: one widget that plots line series against a bottom and a left
// axis, with cursors, balloon labels and mouse listeners, and that draws the same
// picture into an image. Everything here runs on the window's thread.
//
//   CChartCtrl            the widget; owns its axes, series and cursors
//   CChartStandardAxis    a bottom or left axis: range (automatic or fixed), ticks,
//                         grid, title, colours, visibility
//   CChartLineSerie       a polyline through copied (x, y) points on the primary axes
//   CChartCrossHairCursor follows the pointer over the plot, keeps the axis values
//                         under it
//   CChartDragLineCursor  a line on one axis that the operator drags with the mouse
//
// Objects the chart owns are reached by id: a removed series or cursor is deleted at
// once, its id is never given out again, and GetSerie / GetCursor answer nullptr for
// it. So a caller keeps ids, not pointers, across anything that may remove.
//
// Repainting: every change marks the chart dirty. While repainting is suspended
// (EnableRefresh(false), nestable) nothing is painted; the last EnableRefresh(true)
// schedules exactly one repaint if anything changed meanwhile.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace kinetra::chart {

class CChartCtrl;
class CChartCursor;
class CChartLineSerie;

enum class AxisPosition { Left, Bottom };

// Told by a cursor whenever it moves: a drag line on the bottom axis reports
// (position, 0), one on the left axis (0, position); the cross-hair reports the axis
// values under the pointer.
class CChartCursorListener {
public:
    virtual ~CChartCursorListener() = default;
    virtual void OnCursorMoved(CChartCursor* cursor, double xValue, double yValue) = 0;
};

enum class SeriesMouseEvent {
    LeftButtonDown,
    LeftButtonUp,
    LeftButtonDoubleClick,
    RightButtonDown,
    RightButtonUp
};
inline constexpr unsigned kNoPoint = std::numeric_limits<unsigned>::max();

// Told of mouse presses over a series it is registered with. pointIndex is the
// nearest point within a few pixels of the pointer, or kNoPoint.
class CChartSeriesMouseListener {
public:
    virtual ~CChartSeriesMouseListener() = default;
    virtual void OnMouseEventSeries(SeriesMouseEvent event, QPoint point, CChartLineSerie* serie,
                                    unsigned pointIndex) = 0;
};

class CChartStandardAxis {
public:
    AxisPosition Position() const { return m_position; }

    // Automatic: the range follows the extremes of the visible series whenever they
    // change (a flat or empty data set gets a small range around its value).
    void SetAutomatic(bool automatic);
    bool IsAutomatic() const { return m_bAutomatic; }
    // A fixed range (turns automatic scaling off).
    void SetMinMax(double minimum, double maximum);
    // The range the axis shows now.
    void GetMinMax(double& minimum, double& maximum) const;

    void SetVisible(bool visible);
    bool IsVisible() const { return m_bVisible; }

    void SetAxisColor(QColor colour);
    void SetTextColor(QColor colour);
    void SetGridColor(QColor colour);
    void SetTitle(const QString& text);
    QString Title() const { return m_title; }
    void SetTitleFont(const QFont& font);
    void SetTitleColor(QColor colour);

    // Value on this axis to widget pixel coordinate (x for the bottom axis, y for
    // the left one) and back, with the chart's current layout.
    double ValueToScreen(double value) const;
    double ScreenToValue(double pixel) const;

private:
    friend class CChartCtrl;
    CChartStandardAxis(CChartCtrl& chart, AxisPosition position);

    CChartCtrl& m_chart;
    AxisPosition m_position;
    bool m_bAutomatic = true;
    bool m_bVisible = true;
    double m_dMin = 0.0, m_dMax = 1.0;
    QColor m_axisColor = Qt::black, m_textColor = Qt::black, m_gridColor = Qt::lightGray,
           m_titleColor = Qt::black;
    QString m_title;
    QFont m_titleFont;
};

class CChartLineSerie {
public:
    unsigned GetSerieId() const { return m_nId; }

    enum class Ordering { None, ByX, ByY };
    // None keeps the points in the order given.
    void SetSeriesOrdering(Ordering ordering);
    // Copies count points from the two arrays.
    void SetPoints(const double* x, const double* y, unsigned count);
    unsigned GetPointsCount() const;
    QPointF GetPoint(unsigned index) const; // (0, 0) for an index out of range

    void SetColor(QColor colour);
    QColor Color() const { return m_colour; }
    void SetWidth(int width);
    void SetVisible(bool visible);
    bool IsVisible() const { return m_bVisible; }

    // Smallest and largest Y value; false (and both untouched) with no points.
    bool GetSerieYMinMax(double& minimum, double& maximum) const;

    // The listener is told of mouse presses on this series; it is not owned.
    void RegisterMouseListener(CChartSeriesMouseListener* listener);
    // A balloon label pointing at point index with text; it lives as long as the series.
    void CreateBalloonLabel(unsigned pointIndex, const QString& text);
    std::size_t BalloonCount() const;

private:
    friend class CChartCtrl;
    CChartLineSerie(CChartCtrl& chart, unsigned id);

    CChartCtrl& m_chart;
    unsigned m_nId;
    QColor m_colour = Qt::black;
    int m_nWidth = 1;
    bool m_bVisible = true;
    Ordering m_ordering = Ordering::ByX;
    std::vector<double> m_x, m_y;
    std::vector<CChartSeriesMouseListener*> m_listeners;
    struct Balloon {
        unsigned index;
        QString text;
    };
    std::vector<Balloon> m_balloons;
};

class CChartCursor {
public:
    virtual ~CChartCursor() = default;
    unsigned GetCursorId() const { return m_nId; }
    void SetColor(QColor colour);
    QColor Color() const { return m_colour; }
    // The listener is told of every move; it is not owned.
    void RegisterListener(CChartCursorListener* listener);

protected:
    CChartCursor(CChartCtrl& chart, unsigned id) : m_chart(chart), m_nId(id) {}
    void NotifyMoved(double xValue, double yValue);

    CChartCtrl& m_chart;
    unsigned m_nId;
    QColor m_colour = Qt::black;
    std::vector<CChartCursorListener*> m_listeners;
};

class CChartCrossHairCursor final : public CChartCursor {
public:
    // The axis values under the pointer when it was last over the plot.
    double GetX() const { return m_dX; }
    double GetY() const { return m_dY; }

private:
    friend class CChartCtrl;
    using CChartCursor::CChartCursor;
    double m_dX = 0.0, m_dY = 0.0;
};

class CChartDragLineCursor final : public CChartCursor {
public:
    AxisPosition Axis() const { return m_axis; }
    // A value on its axis; moves the line (and tells the listeners).
    void SetPosition(double value);
    double GetPosition() const { return m_dPosition; }
    // A line outside the range its axis shows now (where it can be neither seen nor
    // grabbed) is moved to the nearer end of that range, as a drag would leave it,
    // and the listeners are told. True when it moved.
    bool KeepWithinAxis();

private:
    friend class CChartCtrl;
    CChartDragLineCursor(CChartCtrl& chart, unsigned id, AxisPosition axis)
        : CChartCursor(chart, id), m_axis(axis) {}
    AxisPosition m_axis;
    double m_dPosition = 0.0;
};

class CChartCtrl : public QWidget {
    Q_OBJECT
public:
    explicit CChartCtrl(QWidget* parent = nullptr);
    ~CChartCtrl() override;

    // Creates (or replaces) the axis at that position; the chart owns it.
    CChartStandardAxis* CreateStandardAxis(AxisPosition position);
    CChartStandardAxis* GetLeftAxis() const;
    CChartStandardAxis* GetBottomAxis() const;

    void SetBorderColor(QColor colour);
    void SetBackColor(QColor colour);
    void SetBackGradient(bool on);
    // 0: no edge; otherwise the window edge drawn around the control (4: raised inner).
    void SetEdgeType(int edge);

    // false suspends repainting, true resumes it (calls nest); one repaint follows
    // the last resume when anything changed.
    void EnableRefresh(bool enable);
    // Repaints now, or once at the resume while suspended.
    void RefreshCtrl();

    // A new line series on the primary (left and bottom) axes; the chart owns it.
    CChartLineSerie* CreateLineSerie();
    void RemoveSerie(unsigned serieId);
    void RemoveAllSeries();
    CChartLineSerie* GetSerie(unsigned serieId) const; // nullptr once removed
    std::size_t GetSeriesCount() const;

    CChartCrossHairCursor* CreateCrossHairCursor();
    CChartDragLineCursor* CreateDragLineCursor(AxisPosition axis);
    void RemoveCursor(unsigned cursorId);
    CChartCursor* GetCursor(unsigned cursorId) const; // nullptr once removed

    // Whether the mouse pointer shows over the chart.
    void ShowMouseCursor(bool show);
    bool IsMouseCursorShown() const;

    // A 32-bit image of rect's size: the background over all of it and the chart
    // (axes, titles, curves, cursors, balloons) in rect shrunk by 3 pixels on every
    // side. The screen and the image come from the same drawing code.
    QImage RenderImage(const QRect& rect) const;
    // RenderImage saved to fileName with the encoder its extension names (format
    // null) or format. bitsPerPixel 0 means 32. True when the file was written.
    bool SaveAsImage(const QString& fileName, const QRect& rect, int bitsPerPixel = 0,
                     const char* format = nullptr) const;

    // How many times the plot has been painted on screen (tests check one paint per
    // suspended change).
    unsigned PaintCount() const;

    // The plot's inner area (inside its frame, where curves are drawn) on screen, and
    // in the image that RenderImage(rect) makes.
    QRect PlotArea() const;
    QRect ImagePlotArea(const QRect& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    friend class CChartStandardAxis;
    friend class CChartLineSerie;
    friend class CChartCursor;
    friend class CChartDragLineCursor;
    // Every change reports here: plot changes (axes, series) redraw the cached plot,
    // overlay changes (cursors, balloons) only what is painted over it.
    void Changed(bool plot);

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kinetra::chart
