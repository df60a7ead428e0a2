/*
 * Maps dialog-unit positions to pixels through segments between sorted, distinct edges, each with
 * a natural pixel width. require widens segments until a control's text fits and records that
 * need; setGivers orders groups of segments that may give up room. layOut stretches every segment
 * by one factor or calls shrunk, which takes the shortfall group by group without breaking a need
 * or going below a floor. toPixels reads the last layout.
 */
#include "app/WidthMap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kinetra {

namespace {
// Rounds of taking room: each round takes from every giver a share of what is left.
constexpr int kGiveRounds = 64;
constexpr double kEpsilon = 1e-6;
} // namespace

CWidthMap::CWidthMap(std::vector<int> edges, double pixelsPerUnit, double floorShare) {
    // Sorting and dropping duplicates leaves segments of positive width: edges {0, 10, 30} at 1.5
    // pixels per unit give natural widths 15 and 30, and floors 1.5 and 3 at the default share.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    m_edges.assign(edges.begin(), edges.end());
    for (std::size_t i = 0; i + 1 < m_edges.size(); ++i) {
        const double font = (m_edges[i + 1] - m_edges[i]) * pixelsPerUnit;
        m_natural.push_back(font);
        m_floor.push_back(font * floorShare);
    }
    m_laid = m_natural;
}

std::size_t CWidthMap::segmentAt(double x) const {
    const auto it = std::upper_bound(m_edges.begin(), m_edges.end(), x);
    const std::size_t after = static_cast<std::size_t>(it - m_edges.begin());
    // x below the first edge gives segment 0; x on or past the last edge gives the segment count,
    // one past the last segment.
    return after == 0 ? 0 : std::min(after - 1, m_natural.size());
}

void CWidthMap::require(Span span, int pixels) {
    if (m_natural.empty() || span.right <= span.left || pixels <= 0) return;
    const std::size_t first = segmentAt(span.left), last = segmentAt(span.right);
    if (last <= first) return;
    double have = 0;
    for (std::size_t i = first; i < last; ++i)
        have += m_natural[i];
    if (have < pixels) {
        // Every segment under the control grows by the same factor.
        const double f = have > 0 ? pixels / have : 0;
        for (std::size_t i = first; i < last; ++i)
            m_natural[i] = have > 0 ? m_natural[i] * f : double(pixels) / double(last - first);
    }
    m_needs.push_back(Need{first, last, double(pixels)});
    m_laid = m_natural;
}

void CWidthMap::setGivers(const std::vector<Span>& spans) {
    m_givers.clear();
    for (const Span& s : spans) {
        std::vector<std::size_t> group;
        for (std::size_t i = segmentAt(s.left); i < segmentAt(s.right) && i < m_natural.size(); ++i)
            group.push_back(i);
        m_givers.push_back(std::move(group));
    }
}

double CWidthMap::naturalWidth() const {
    return std::accumulate(m_natural.begin(), m_natural.end(), 0.0);
}

std::vector<double> CWidthMap::shrunk(double deficit) const {
    std::vector<double> p = m_natural;
    std::vector<double> slack;
    // Slack is how far a need's segments stand above its pixels; taking from any of its segments
    // lowers it.
    for (const Need& n : m_needs)
        slack.push_back(std::accumulate(p.begin() + long(n.first), p.begin() + long(n.last), 0.0) - n.pixels);
    // Each giver's room: down to its floor and no text cut by it.
    auto room = [&](std::size_t seg) {
        double r = p[seg] - m_floor[seg];
        for (std::size_t k = 0; k < m_needs.size(); ++k)
            if (m_needs[k].first <= seg && seg < m_needs[k].last) r = std::min(r, slack[k]);
        return std::max(r, 0.0);
    };
    auto take = [&](std::size_t seg, double d) {
        p[seg] -= d;
        for (std::size_t k = 0; k < m_needs.size(); ++k)
            if (m_needs[k].first <= seg && seg < m_needs[k].last) slack[k] -= d;
    };
    // A group gives all it can before the next is asked; evenly within a group.
    for (const std::vector<std::size_t>& group : m_givers) {
        for (int round = 0; round < kGiveRounds && deficit > kEpsilon; ++round) {
            double total = 0;
            for (std::size_t seg : group)
                total += room(seg);
            if (total <= kEpsilon) break;
            // Every segment of the group gives the same fraction of its room: rooms 20 and 20 with
            // a deficit of 10 give share 0.25, 5 pixels each.
            const double share = std::min(1.0, deficit / total);
            for (std::size_t seg : group) {
                if (deficit <= kEpsilon) break;
                // room(seg) is read again after earlier takes in this round, since a need shared
                // with them may have less slack now.
                const double d = std::min(room(seg) * share, deficit);
                take(seg, d);
                deficit -= d;
            }
        }
    }
    return p;
}

double CWidthMap::narrowestWidth() const {
    // An infinite deficit makes every share 1, so each group gives all its room and the sum is the
    // narrowest width.
    const std::vector<double> p = shrunk(std::numeric_limits<double>::infinity());
    return std::accumulate(p.begin(), p.end(), 0.0);
}

void CWidthMap::layOut(double width) {
    const double natural = naturalWidth();
    if (natural <= 0) return;
    if (width >= natural) {
        const double f = width / natural;
        for (std::size_t i = 0; i < m_natural.size(); ++i)
            m_laid[i] = m_natural[i] * f;
    } else {
        m_laid = shrunk(natural - width);
    }
}

int CWidthMap::toPixels(int x) const {
    if (m_laid.empty()) return 0;
    const std::size_t seg = segmentAt(x);
    double at = std::accumulate(m_laid.begin(), m_laid.begin() + long(std::min(seg, m_laid.size())), 0.0);
    if (seg < m_laid.size()) {
        const double span = m_edges[seg + 1] - m_edges[seg];
        // Inside a segment the position is linear: laid widths 30 and 60 on edges 0, 10, 30 put x
        // = 20 at 30 + 60 * 0.5 = 60 pixels.
        at += m_laid[seg] * std::clamp((x - m_edges[seg]) / span, 0.0, 1.0);
    }
    return static_cast<int>(std::lround(at));
}

double CWidthMap::width() const {
    return std::accumulate(m_laid.begin(), m_laid.end(), 0.0);
}

} // namespace kinetra
