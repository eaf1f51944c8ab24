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
constexpr double LEFT = 80;
constexpr double RIGHT = 20;
// the title's line (16 units high at y 24) stays clear of the first panel's label (13 high, 8 above its panel)
constexpr double TOP = 64;
constexpr double PANEL_HEIGHT = 130;
constexpr double PANEL_GAP = 40;
constexpr double BOTTOM = 50;
constexpr int Y_TICKS = 4;
constexpr int X_TICKS = 8;
const char* const COLOURS[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// A tick label with no more decimals than its step needs.
std::string TickLabel(double value, double step) {
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    if (std::fabs(value) < step * 1e-6) value = 0;
    return FixedReal(value, std::clamp(decimals, 0, 9));
}

}  // namespace

std::vector<double> NiceTicks(double low, double high, int wanted) {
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
        if (step >= rough * (1 - 1e-9)) break;
    }
    std::vector<double> ticks;
    double first = std::floor(low / step + 1e-9);
    double last = std::ceil(high / step - 1e-9);
    for (double k = first; k <= last; k += 1) ticks.push_back(k * step);
    return ticks;
}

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
               const std::vector<PlotSeries>& series) {
    std::size_t panels = std::max<std::size_t>(series.size(), 1);
    double height = TOP + static_cast<double>(panels) * (PANEL_HEIGHT + PANEL_GAP) - PANEL_GAP + BOTTOM;
    double plotWidth = WIDTH - LEFT - RIGHT;
    double tEnd = times.empty() ? 1.0 : std::max(times.back(), 1e-3);
    std::vector<double> xTicks = NiceTicks(0, tEnd, X_TICKS);
    double xMax = std::max(tEnd, xTicks.back());
    auto x = [&](double t) { return LEFT + plotWidth * t / xMax; };

    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << Number(WIDTH) << "\" height=\"" << Number(height)
        << "\" viewBox=\"0 0 " << Number(WIDTH) << " " << Number(height) << "\" font-family=\"sans-serif\">\n";
    out << "<title>" << XmlEscape(title) << "</title>\n";
    out << "<rect x=\"0\" y=\"0\" width=\"" << Number(WIDTH) << "\" height=\"" << Number(height)
        << "\" fill=\"white\"/>\n";
    out << "<text x=\"" << Number(LEFT) << "\" y=\"24\" font-size=\"16\">" << XmlEscape(title) << "</text>\n";

    for (std::size_t p = 0; p < series.size(); ++p) {
        const PlotSeries& s = series[p];
        double top = TOP + static_cast<double>(p) * (PANEL_HEIGHT + PANEL_GAP);
        double bottom = top + PANEL_HEIGHT;

        double low = 0, high = 1;
        if (!s.binary) {
            bool any = false;
            for (const auto& v : s.values) {
                if (!v) continue;
                low = any ? std::min(low, *v) : *v;
                high = any ? std::max(high, *v) : *v;
                any = true;
            }
        }
        std::vector<double> yTicks = s.binary ? std::vector<double>{0, 1} : NiceTicks(low, high, Y_TICKS);
        double yMin = std::min(low, yTicks.front());
        double yMax = std::max(high, yTicks.back());
        if (!(yMax > yMin)) yMax = yMin + 1;
        double yStep = yTicks.size() > 1 ? yTicks[1] - yTicks[0] : 1;
        auto y = [&](double v) { return bottom - PANEL_HEIGHT * (v - yMin) / (yMax - yMin); };

        out << "<g class=\"panel\" id=\"panel" << p << "\">\n";
        out << "<text x=\"" << Number(LEFT) << "\" y=\"" << Number(top - 8) << "\" font-size=\"13\">"
            << XmlEscape(s.name) << (s.unit.empty() ? "" : " [" + XmlEscape(s.unit) + "]") << "</text>\n";
        out << "<rect x=\"" << Number(LEFT) << "\" y=\"" << Number(top) << "\" width=\"" << Number(plotWidth)
            << "\" height=\"" << Number(PANEL_HEIGHT) << "\" fill=\"none\" stroke=\"#888\"/>\n";
        for (double t : yTicks) {
            out << "<line x1=\"" << Number(LEFT - 4) << "\" y1=\"" << Number(y(t)) << "\" x2=\""
                << Number(LEFT + plotWidth) << "\" y2=\"" << Number(y(t)) << "\" stroke=\"#ddd\"/>\n";
            out << "<text x=\"" << Number(LEFT - 8) << "\" y=\"" << Number(y(t) + 4)
                << "\" font-size=\"11\" text-anchor=\"end\">" << TickLabel(t, yStep) << "</text>\n";
        }
        for (double t : xTicks) {
            out << "<line x1=\"" << Number(x(t)) << "\" y1=\"" << Number(top) << "\" x2=\"" << Number(x(t))
                << "\" y2=\"" << Number(bottom + 4) << "\" stroke=\"#eee\"/>\n";
        }

        // one polyline per run of good readings
        const char* colour = COLOURS[p % std::size(COLOURS)];
        std::string points;
        std::size_t count = 0;
        auto flush = [&]() {
            if (count == 1) {
                out << "<circle cx=\"" << points.substr(0, points.find(',')) << "\" cy=\""
                    << points.substr(points.find(',') + 1) << "\" r=\"2\" fill=\"" << colour << "\"/>\n";
            } else if (count > 1) {
                out << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\" points=\"" << points
                    << "\"/>\n";
            }
            points.clear();
            count = 0;
        };
        for (std::size_t i = 0; i < times.size() && i < s.values.size(); ++i) {
            if (!s.values[i]) {
                flush();
                continue;
            }
            if (count > 0) points += ' ';
            points += Number(x(times[i])) + "," + Number(y(*s.values[i]));
            ++count;
        }
        flush();
        out << "</g>\n";
    }

    double axisY = TOP + static_cast<double>(panels) * (PANEL_HEIGHT + PANEL_GAP) - PANEL_GAP;
    double xStep = xTicks.size() > 1 ? xTicks[1] - xTicks[0] : 1;
    for (double t : xTicks) {
        out << "<text x=\"" << Number(x(t)) << "\" y=\"" << Number(axisY + 18)
            << "\" font-size=\"11\" text-anchor=\"middle\">" << TickLabel(t, xStep) << "</text>\n";
    }
    out << "<text x=\"" << Number(LEFT + plotWidth / 2) << "\" y=\"" << Number(axisY + 38)
        << "\" font-size=\"12\" text-anchor=\"middle\">time (s)</text>\n";
    out << "</svg>\n";
}

}  // namespace acq
