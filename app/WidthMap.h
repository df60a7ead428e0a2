// Where the window's columns fall at a given width. The template's horizontal
// positions (dialog units) are cut into segments at every control's left and right
// edge; each segment starts at the font's own width and grows only as much as the
// controls over it need for their texts. A window wider than that gives every
// segment the same share of the extra room (as a resize does); a narrower one takes
// the room from groups of segments in turn (the chart's, then the trace box's, then
// every column's), evenly within a group, never from a control's text, and never
// shrinks a segment below a tenth of its font width. The order of the edges, and so every
// control's order and grouping, stays as the template has it.
#pragma once

#include <vector>

namespace kinetra {

class CWidthMap {
public:
    struct Span {
        int left = 0, right = 0; // dialog units
    };

    // edges: every left and right edge in dialog units (0 and the template's width
    // among them); pixelsPerUnit: the font's own horizontal scale; floorShare: the
    // share of its font width a segment keeps however narrow the window.
    CWidthMap(std::vector<int> edges, double pixelsPerUnit, double floorShare = kFloorShare);
    // A tenth: on the smallest screens the gaps between controls all but close.
    static constexpr double kFloorShare = 0.1;
    CWidthMap() = default;

    // The span must be at least `pixels` wide (a control's text needs it).
    void require(Span span, int pixels);
    // Where room is taken, in turn, when the window is narrower than the texts'
    // natural width (the chart, then the trace box, then the whole width).
    void setGivers(const std::vector<Span>& spans);

    // The width at which every segment has its natural size.
    double naturalWidth() const;
    // The narrowest width the map can give without cutting a text.
    double narrowestWidth() const;

    // Lays the map out for a total of `width` pixels (not below narrowestWidth).
    void layOut(double width);
    // Pixel position of dialog-unit x (an edge, or between two), in the last layout.
    int toPixels(int x) const;
    double width() const;
    // The edges, in dialog units, ascending.
    const std::vector<double>& edges() const { return m_edges; }

private:
    std::vector<double> m_edges;   // dialog units, ascending
    std::vector<double> m_natural; // pixels per segment, texts' needs met
    std::vector<double> m_floor;   // the least a giving segment may have
    std::vector<double> m_laid;    // pixels per segment, last layout
    struct Need {
        std::size_t first, last; // segments [first, last)
        double pixels;
    };
    std::vector<Need> m_needs;
    std::vector<std::vector<std::size_t>> m_givers; // groups of segments, in the order they give room
    std::size_t segmentAt(double x) const;
    // Room taken from the givers to bring `total` natural pixels down by `deficit`.
    std::vector<double> shrunk(double deficit) const;
};

} // namespace kinetra
