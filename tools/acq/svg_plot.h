// A small SVG writer for logged channels against time: analog inputs in
// panels on their input's range (a panel each, a panel per range, or all on
// one axis), binary inputs as steps in lanes of their own; gaps where a
// reading failed.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace acq {

struct PlotSeries {
    std::string name;  // UTF-8, shown above the panel or the lane
    std::string unit;  // shown after the name in brackets; empty when the name says it
    bool binary = false;
    double low = 0;    // the input's range: the axis spans at least this
    double high = 1;
    std::vector<std::optional<double>> values;  // one per time; empty where a reading failed
};

// How the analog inputs share panels. Binary inputs always get a lane each,
// below the analog panels.
enum class PlotLayout {
    Auto,     // Stacked for a few analog inputs, ByRange for more
    Stacked,  // a panel per analog input
    ByRange,  // the inputs of one range share a panel
    OneAxis,  // every analog input on one axis, from the lowest to the highest range
};

// Auto stacks at most this many analog inputs: the eight inputs stacked are
// over 1,400 units tall, by range four panels.
constexpr std::size_t MOST_STACKED_IN_AUTO = 4;

// The analog panels, as indices into series in series order; binary series
// are in none. With a0, a1 on 0..5, a4 on 0..0.1 and b2:
//   PlotPanels(them, PlotLayout::Stacked) -> {0} {1} {2}
//   PlotPanels(them, PlotLayout::ByRange) -> {0 1} {2}
//   PlotPanels(them, PlotLayout::OneAxis) -> {0 1 2}
//   PlotPanels(them, PlotLayout::Auto)    -> {0} {1} {2}
//   PlotPanels(a0..a7, PlotLayout::Auto)  -> {0 1 2 3} {4 5} {6} {7}
std::vector<std::vector<std::size_t>> PlotPanels(const std::vector<PlotSeries>& series, PlotLayout layout);

// The lines drawn for one series: a run of (time, value) points per stretch
// of good readings. A step line holds each state until the next reading and
// turns there; a state that stays adds no corner.
//   PlotTraces({0, 1, 2, 3}, {1, 1, 0, none}, true)  -> {(0,1) (1,1) (2,1) (2,0)}
//   PlotTraces({0, 1, 2}, {0.5, none, 0.7}, false)   -> {(0,0.5)} {(2,0.7)}
using PlotPoint = std::pair<double, double>;
std::vector<std::vector<PlotPoint>> PlotTraces(const std::vector<double>& times,
                                               const std::vector<std::optional<double>>& values, bool steps);

// Writes a complete SVG document: times in seconds from the start, one
// value of each series per time.
void WritePlot(std::ostream& out, const std::string& title, const std::vector<double>& times,
               const std::vector<PlotSeries>& series, PlotLayout layout = PlotLayout::Auto);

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
