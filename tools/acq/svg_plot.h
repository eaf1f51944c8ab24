// A small SVG writer for logged channels: one panel per channel, stacked,
// sharing the time axis; gaps where a reading failed.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace acq {

struct PlotSeries {
    std::string name;  // UTF-8, shown above the panel
    std::string unit;  // "V", or empty for a binary line
    bool binary = false;
    std::vector<std::optional<double>> values;  // one per time; empty where a reading failed
};

// Writes a complete SVG document: times in seconds from the start, one
// value of each series per time.
void WritePlot(std::ostream& out, const std::string& title, const std::vector<double>& times,
               const std::vector<PlotSeries>& series);

// Tick marks at 1, 2 or 5 times a power of ten covering low..high, about
// `wanted` of them:
//   NiceTicks(0, 5, 5)     -> 0 1 2 3 4 5
//   NiceTicks(0.1, 0.37, 4) -> 0.1 0.2 0.3 0.4
//   NiceTicks(2, 2, 4)     -> 1.5 2 2.5   (a flat series gets a span around it)
std::vector<double> NiceTicks(double low, double high, int wanted);

// Text made safe inside an XML element or attribute:
//   XmlEscape("a<b & \"c\"") -> "a&lt;b &amp; &quot;c&quot;"
std::string XmlEscape(const std::string& text);

}  // namespace acq
