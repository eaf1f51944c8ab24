// The SVG writer.
#include "svg_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format.h"

namespace acq {

namespace {

// Page layout in SVG user units.
constexpr double WIDTH = 900;
// The y-axis tick labels end 8 units left of this edge, so the margin has to hold the widest of
// them.
constexpr double LEFT = 80;
constexpr double RIGHT = 20;
// the title's line (16 units high at y 24) stays clear of the first panel's label (13 high, 8 above its panel)
constexpr double TOP = 64;
constexpr double PANEL_HEIGHT = 130;
// The gap below a panel also carries the next panel's label, whose baseline is 8 above that panel.
constexpr double PANEL_GAP = 40;
// a binary lane: its name on top, the trace below between its two levels
constexpr double LANE_HEIGHT = 40;
constexpr double LANE_LABEL = 11;      // the name's baseline below the lane's top
constexpr double LANE_HIGH = 17;       // state 1, below the lane's top
constexpr double LANE_LOW = 36;        // state 0
// Room below the last panel for the tick labels (baseline 18 below it) and the axis title (38
// below).
constexpr double BOTTOM = 50;
// Tick counts are only a wish: NiceTicks rounds the step, so an axis may get more or fewer.
constexpr int Y_TICKS = 5;
constexpr int X_TICKS = 8;
const char* const COLOURS[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// A tick label with no more decimals than its step needs.
std::string TickLabel(double value, double step) {
    // A step of 0.5 gives ceil(0.301) = 1 decimal and 0.01 gives 2; the 1e-9 keeps rounding in
    // log10 from lifting an exact power of ten to one decimal more.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    // Keeps a zero tick from being labelled "-0" or with a rounding residue.
    if (std::fabs(value) < step * 1e-6) value = 0;
    return FixedReal(value, std::clamp(decimals, 0, 9));
}

// Takes the index in the whole series list, not the place within a panel, so a legend mark and its
// line agree. With eight colours, series 8 gets the colour of series 0 again.
const char* Colour(std::size_t series) { return COLOURS[series % std::size(COLOURS)]; }

// The result is already escaped markup; escaping it again would show the entities as text.
std::string Label(const PlotSeries& s) { return XmlEscape(s.name) + (s.unit.empty() ? "" : " [" + XmlEscape(s.unit) + "]"); }

struct Axes {
    double xMax;
    double plotWidth;
    // Maps 0 to LEFT and xMax to the right edge of the plot (80 + 800 = 880); xMax must be above
    // zero, which WritePlot ensures.
    double X(double t) const { return LEFT + plotWidth * t / xMax; }
};

// A stretch of good readings as a polyline, or a dot when it is one reading;
// its title names the channel for a viewer's tooltip.
void WriteLine(std::ostream& out, const std::vector<PlotPoint>& trace, const Axes& axes, double top, double height,
               double yMin, double yMax, const char* colour, const std::string& name) {
    // SVG's y grows downwards, so yMin lands at top + height and yMax at top. The caller must pass
    // yMax greater than yMin, or this divides by zero.
    auto y = [&](double v) { return top + height - height * (v - yMin) / (yMax - yMin); };
    // A polyline of one point would draw nothing, so a reading alone between two gaps would vanish
    // without the dot.
    if (trace.size() == 1) {
        out << "<circle cx=\"" << Number(axes.X(trace[0].first)) << "\" cy=\"" << Number(y(trace[0].second))
            << "\" r=\"2\" fill=\"" << colour << "\"><title>" << XmlEscape(name) << "</title></circle>\n";
        return;
    }
    out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"";
    for (std::size_t i = 0; i < trace.size(); ++i) {
        out << (i > 0 ? " " : "") << Number(axes.X(trace[i].first)) << "," << Number(y(trace[i].second));
    }
    out << "\"><title>" << XmlEscape(name) << "</title></polyline>\n";
}

// The lines run 4 units past the bottom edge, where they serve as tick marks.
void WriteTimeGrid(std::ostream& out, const Axes& axes, const std::vector<double>& xTicks, double top, double bottom) {
    for (double t : xTicks) {
        out << "<line x1=\"" << Number(axes.X(t)) << "\" y1=\"" << Number(top) << "\" x2=\"" << Number(axes.X(t))
            << "\" y2=\"" << Number(bottom + 4) << "\" stroke=\"#eee\"/>\n";
    }
}

// An analog panel: its members on one value axis that spans their ranges,
// widened only when a value lies outside them.
void WriteAnalogPanel(std::ostream& out, std::size_t index, const std::vector<std::size_t>& members,
                      const std::vector<PlotSeries>& series, const std::vector<double>& times, const Axes& axes,
                      const std::vector<double>& xTicks, double top) {
    // Reads the first member unasked: a panel must have at least one, as those from PlotPanels do.
    double low = series[members[0]].low, high = series[members[0]].high;
    double seenLow = low, seenHigh = high;
    for (std::size_t m : members) {
        low = std::min(low, series[m].low);
        high = std::max(high, series[m].high);
        for (const auto& v : series[m].values) {
            if (!v) continue;
            seenLow = std::min(seenLow, *v);
            seenHigh = std::max(seenHigh, *v);
        }
    }
    // The ticks are computed over ranges and readings together. With a range of 0 to 10 and a
    // reading of 12 they are 0, 5, 10, 15: the top moves to 15, a whole tick, while the bottom
    // stays at 0 because nothing lies below it.
    double yMin = std::min(low, seenLow), yMax = std::max(high, seenHigh);
    std::vector<double> yTicks = NiceTicks(yMin, yMax, Y_TICKS);
    if (yMin < low) yMin = yTicks.front();
    if (yMax > high) yMax = yTicks.back();
    // A range whose ends are equal would make y() divide by zero. For 5 to 5 the axis becomes 5 to
    // 6, and of the ticks NiceTicks returns around 5 only those within it are drawn.
    if (!(yMax > yMin)) yMax = yMin + 1;
    double yStep = yTicks.size() > 1 ? yTicks[1] - yTicks[0] : 1;
    double bottom = top + PANEL_HEIGHT;
    auto y = [&](double v) { return bottom - PANEL_HEIGHT * (v - yMin) / (yMax - yMin); };

    out << "<g class=\"panel\" id=\"panel" << index << "\">\n";
    out << "<text x=\"" << Number(LEFT) << "\" y=\"" << Number(top - 8) << "\" font-size=\"13\">";
    if (members.size() == 1) {
        out << Label(series[members[0]]);
    } else {
        // a legend: each name after a mark in its line's colour
        for (std::size_t k = 0; k < members.size(); ++k) {
            out << (k > 0 ? "   " : "") << "<tspan fill=\"" << Colour(members[k]) << "\">\xe2\x96\xa0</tspan> "
                << Label(series[members[k]]);
        }
    }
    out << "</text>\n";
    out << "<rect x=\"" << Number(LEFT) << "\" y=\"" << Number(top) << "\" width=\"" << Number(axes.plotWidth)
        << "\" height=\"" << Number(PANEL_HEIGHT) << "\" fill=\"none\" stroke=\"#888\"/>\n";
    for (double t : yTicks) {
        // ticks outside the range are not drawn: the axis ends at the range
        if (t < yMin - yStep * 1e-6 || t > yMax + yStep * 1e-6) continue;
        out << "<line x1=\"" << Number(LEFT - 4) << "\" y1=\"" << Number(y(t)) << "\" x2=\""
            << Number(LEFT + axes.plotWidth) << "\" y2=\"" << Number(y(t)) << "\" stroke=\"#ddd\"/>\n";
        // The baseline sits 4 below the grid line so that the figures look centred on it.
        out << "<text x=\"" << Number(LEFT - 8) << "\" y=\"" << Number(y(t) + 4)
            << "\" font-size=\"11\" text-anchor=\"end\">" << TickLabel(t, yStep) << "</text>\n";
    }
    // SVG paints in document order, so the grid is written before the traces to lie beneath them.
    WriteTimeGrid(out, axes, xTicks, top, bottom);
    for (std::size_t m : members) {
        // Each trace is a stretch without a missing reading, so the line breaks at a gap instead
        // of bridging it.
        for (const auto& trace : PlotTraces(times, series[m].values, false)) {
            WriteLine(out, trace, axes, top, PANEL_HEIGHT, yMin, yMax, Colour(m), series[m].name);
        }
    }
    out << "</g>\n";
}

// The binary inputs, a lane each: the name, then the state as steps between 0 and 1.
void WriteLanes(std::ostream& out, std::size_t index, const std::vector<std::size_t>& lanes,
                const std::vector<PlotSeries>& series, const std::vector<double>& times, const Axes& axes,
                const std::vector<double>& xTicks, double top) {
    double bottom = top + LANE_HEIGHT * static_cast<double>(lanes.size());
    out << "<g class=\"panel lanes\" id=\"panel" << index << "\">\n";
    for (std::size_t k = 0; k < lanes.size(); ++k) {
        const PlotSeries& s = series[lanes[k]];
        double laneTop = top + LANE_HEIGHT * static_cast<double>(k);
        out << "<text x=\"" << Number(LEFT) << "\" y=\"" << Number(laneTop + LANE_LABEL) << "\" font-size=\"11\">"
            << Label(s) << "</text>\n";
        // For a lane whose top is at 64, state 1 is drawn at 81 and state 0 at 100.
        for (int state = 0; state <= 1; ++state) {
            double level = laneTop + (state == 1 ? LANE_HIGH : LANE_LOW);
            out << "<line x1=\"" << Number(LEFT - 4) << "\" y1=\"" << Number(level) << "\" x2=\""
                << Number(LEFT + axes.plotWidth) << "\" y2=\"" << Number(level) << "\" stroke=\"#ddd\"/>\n";
            out << "<text x=\"" << Number(LEFT - 8) << "\" y=\"" << Number(level + 4)
                << "\" font-size=\"11\" text-anchor=\"end\">" << state << "</text>\n";
        }
        for (const auto& trace : PlotTraces(times, s.values, true)) {
            // With this top, height and value range of 0 to 1, WriteLine puts the states exactly
            // on the two level lines drawn above.
            WriteLine(out, trace, axes, laneTop + LANE_HIGH, LANE_LOW - LANE_HIGH, 0, 1, Colour(lanes[k]), s.name);
        }
    }
    out << "<rect x=\"" << Number(LEFT) << "\" y=\"" << Number(top) << "\" width=\"" << Number(axes.plotWidth)
        << "\" height=\"" << Number(bottom - top) << "\" fill=\"none\" stroke=\"#888\"/>\n";
    WriteTimeGrid(out, axes, xTicks, top, bottom);
    out << "</g>\n";
}

}  // namespace

// Returns indexes into series, in series order. Binary series are left out, since WritePlot draws
// them as lanes, so the result is empty when there is no analog series.
std::vector<std::vector<std::size_t>> PlotPanels(const std::vector<PlotSeries>& series, PlotLayout layout) {
    std::vector<std::size_t> analog;
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (!series[i].binary) analog.push_back(i);
    }
    // Settled before the loop, which then knows only the three concrete layouts; binary series do
    // not count towards the limit.
    if (layout == PlotLayout::Auto) layout = analog.size() <= MOST_STACKED_IN_AUTO ? PlotLayout::Stacked : PlotLayout::ByRange;
    std::vector<std::vector<std::size_t>> panels;
    for (std::size_t i : analog) {
        // The first analog series opens a panel in every layout, so panels[0] exists for OneAxis
        // below.
        if (layout == PlotLayout::Stacked || panels.empty()) {
            panels.push_back({i});
            continue;
        }
        if (layout == PlotLayout::OneAxis) {
            panels[0].push_back(i);
            continue;
        }
        // Comparing with a panel's first member is enough, as the others joined by having the same
        // range. The ends must match exactly: ranges 0..10, 0..100, 0..10 give the panels {0, 2}
        // and {1}.
        auto same = std::find_if(panels.begin(), panels.end(), [&](const std::vector<std::size_t>& panel) {
            return series[panel[0]].low == series[i].low && series[panel[0]].high == series[i].high;
        });
        if (same == panels.end()) {
            panels.push_back({i});
        } else {
            same->push_back(i);
        }
    }
    return panels;
}

// Splits the readings at missing values: 5, none, 6, 7 at times 0 to 3 give one trace with the
// point (0, 5) and another with (2, 6) and (3, 7). Readings beyond the shorter of the two lists
// are ignored.
std::vector<std::vector<PlotPoint>> PlotTraces(const std::vector<double>& times,
                                               const std::vector<std::optional<double>>& values, bool steps) {
    std::vector<std::vector<PlotPoint>> traces;
    bool open = false;
    for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
        if (!values[i]) {
            open = false;
            continue;
        }
        // A trace is opened only when there is a reading to put in it, so gaps at the start or in
        // a row leave no empty traces.
        if (!open) {
            traces.emplace_back();
            open = true;
        }
        std::vector<PlotPoint>& trace = traces.back();
        // the state held until this reading turns here
        if (steps && !trace.empty() && trace.back().second != *values[i]) trace.emplace_back(times[i], trace.back().second);
        // With steps, state 0 at 1 s and 1 at 2 s become (1, 0), (2, 0), (2, 1): a level stretch,
        // then an upright edge.
        trace.emplace_back(times[i], *values[i]);
    }
    return traces;
}

// Returns rising multiples of 1, 2 or 5 times a power of ten that enclose low to high. For 0 to 12
// with 5 wanted, the rough step 2.4 is rounded up to 5, giving 0, 5, 10, 15.
std::vector<double> NiceTicks(double low, double high, int wanted) {
    // An empty range has no step, so it is widened around its value: 0 becomes -0.5 to 0.5, and 5
    // becomes 3.75 to 6.25.
    if (!(high > low)) {
        double span = std::fabs(low) > 0 ? std::fabs(low) * 0.5 : 1.0;
        low -= span / 2;
        high += span / 2;
    }
    double rough = (high - low) / std::max(1, wanted);
    double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * power;
        // The tolerance accepts a step that rounding left a hair below the rough one, instead of
        // jumping to the next size.
        if (step >= rough * (1 - 1e-9)) break;
    }
    std::vector<double> ticks;
    // The 1e-9 absorbs division errors: 0.3 / 0.1 comes out just under 3, and a plain floor would
    // add a needless tick at 0.2.
    double first = std::floor(low / step + 1e-9);
    double last = std::ceil(high / step - 1e-9);
    // Multiplying a whole-number counter, rather than adding up the step, keeps rounding errors
    // from growing along the axis.
    for (double k = first; k <= last; k += 1) ticks.push_back(k * step);
    return ticks;
}

// One pass over the input, so the ampersands of the entities it writes are not escaped again.
// Bytes from 0x80 up pass unchanged, which keeps UTF-8 text whole.
std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                // controls other than tab and line breaks are not allowed in XML
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    out += ' ';
                } else {
                    out += c;
                }
        }
    }
    return out;
}

void WritePlot(std::ostream& out, const std::string& title, const std::vector<double>& times,
               const std::vector<PlotSeries>& series, PlotLayout layout) {
    std::vector<std::vector<std::size_t>> panels = PlotPanels(series, layout);
    std::vector<std::size_t> lanes;
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (series[i].binary) lanes.push_back(i);
    }
    // Each block counts its height plus one gap, and the last gap is taken off again in axisY. Two
    // panels and three lanes give 340 + 160 = 500, so axisY is 64 + 500 - 40 = 524 and the page
    // 574 high.
    double content = static_cast<double>(panels.size()) * (PANEL_HEIGHT + PANEL_GAP);
    if (!lanes.empty()) content += LANE_HEIGHT * static_cast<double>(lanes.size()) + PANEL_GAP;
    // With nothing to plot, the room of one panel is kept so that the time axis stays below the
    // title.
    if (panels.empty() && lanes.empty()) content = PANEL_HEIGHT + PANEL_GAP;
    double axisY = TOP + content - PANEL_GAP;
    double height = axisY + BOTTOM;

    // Takes the last time as the latest, so times must be ascending; the floor of 1 ms keeps xMax
    // above zero when the only reading is at 0.
    double tEnd = times.empty() ? 1.0 : std::max(times.back(), 1e-3);
    std::vector<double> xTicks = NiceTicks(0, tEnd, X_TICKS);
    // The axis runs on to the last tick: 63 s gives a step of 10 and an axis to 70.
    Axes axes{std::max(tEnd, xTicks.back()), WIDTH - LEFT - RIGHT};

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(WIDTH) << "\" height=\"" << Number(height)
        << "\" viewBox=\"0 0 " << Number(WIDTH) << " " << Number(height) << "\" font-family=\"sans-serif\">\n";
    out << "<title>" << XmlEscape(title) << "</title>\n";
    out << "<rect x=\"0\" y=\"0\" width=\"" << Number(WIDTH) << "\" height=\"" << Number(height)
        << "\" fill=\"white\"/>\n";
    out << "<text x=\"" << Number(LEFT) << "\" y=\"24\" font-size=\"16\">" << XmlEscape(title) << "</text>\n";

    double top = TOP;
    // top must advance by the same amounts that content was summed from, or the blocks and the
    // time axis drift apart.
    for (std::size_t p = 0; p < panels.size(); ++p) {
        WriteAnalogPanel(out, p, panels[p], series, times, axes, xTicks, top);
        top += PANEL_HEIGHT + PANEL_GAP;
    }
    // The lanes form one block after the analog panels and take the next free panel number as
    // their id.
    if (!lanes.empty()) WriteLanes(out, panels.size(), lanes, series, times, axes, xTicks, top);

    double xStep = xTicks.size() > 1 ? xTicks[1] - xTicks[0] : 1;
    // The time labels are written once, below the last block; the panels above share the same
    // ticks through their grid lines.
    for (double t : xTicks) {
        out << "<text x=\"" << Number(axes.X(t)) << "\" y=\"" << Number(axisY + 18)
            << "\" font-size=\"11\" text-anchor=\"middle\">" << TickLabel(t, xStep) << "</text>\n";
    }
    out << "<text x=\"" << Number(LEFT + axes.plotWidth / 2) << "\" y=\"" << Number(axisY + 38)
        << "\" font-size=\"12\" text-anchor=\"middle\">time (s)</text>\n";
    out << "</svg>\n";
}

}  // namespace acq
