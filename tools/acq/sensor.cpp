// Sensors: their laws, presets and the text that names one.
#include "sensor.h"

#include "option_text.h"

#include <algorithm>
#include <cmath>

namespace acq {

namespace {

// "0.5,0" -> a point; none for anything else.
std::optional<SensorPoint> Point(const std::string& text) {
    // Both halves must be numbers and there must be exactly two, so "0.5" and "0.5,0,1" give no
    // point.
    auto parts = OptionFields(text, ',');
    if (parts.size() != 2) return std::nullopt;
    auto volts = OptionNumber(parts[0]), value = OptionNumber(parts[1]);
    if (!volts || !value) return std::nullopt;
    return SensorPoint{*volts, *value};
}

Sensor Linear(std::string name, std::string unit, double v1, double x1, double v2, double x2) {
    Sensor s;
    s.name = std::move(name);
    s.unit = std::move(unit);
    s.law = SensorLaw::Linear;
    s.points = {{v1, x1}, {v2, x2}};
    return s;
}

}  // namespace

// Gives no value rather than a wrong one for a voltage that is not finite, a voltage outside a
// table, or a result that overflows. It relies on what ParseSensor checks: two points with
// different volts for a line, two or more with rising volts for a table.
std::optional<double> Convert(const Sensor& sensor, double volts) {
    if (!std::isfinite(volts)) return std::nullopt;
    double value = 0;
    switch (sensor.law) {
        case SensorLaw::Linear: {
            const SensorPoint& a = sensor.points[0];
            const SensorPoint& b = sensor.points[1];
            // The line through both points, also used beyond them: the temperature preset at 2.5 V
            // gives -20 + 2.5 * 100 / 5 = 30.
            value = a.value + (volts - a.volts) * (b.value - a.value) / (b.volts - a.volts);
            break;
        }
        // Coefficients are stored from the constant term up. For 1,2,3 at 2 V the value goes 3,
        // then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17.
        case SensorLaw::Polynomial: {
            // Horner, from the highest power down
            for (auto c = sensor.coefficients.rbegin(); c != sensor.coefficients.rend(); ++c) value = value * volts + *c;
            break;
        }
        case SensorLaw::Table: {
            const auto& p = sensor.points;
            // A table is not extended past its ends, since nothing is known of the sensor there;
            // the end points themselves still convert.
            if (volts < p.front().volts || volts > p.back().volts) return std::nullopt;
            std::size_t i = 1;
            while (i + 1 < p.size() && volts > p[i].volts) ++i;
            // Interpolates on the segment that ends at point i. With points 0,0 then 1,10 then
            // 3,50, a reading of 2 V stops at i = 2 and gives 10 + 1 * 40 / 2 = 30.
            value = p[i - 1].value + (volts - p[i - 1].volts) * (p[i].value - p[i - 1].value) / (p[i].volts - p[i - 1].volts);
            break;
        }
    }
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// Finds the extremes by sampling 65 evenly spaced voltages, both ends included, because a
// polynomial may turn inside the range. Such a peak is therefore met only to within the sampling
// step. Voltages that do not convert are left out.
void ConvertedRange(const Sensor& sensor, double lowVolts, double highVolts, double& low, double& high) {
    constexpr int STEPS = 64;
    bool any = false;
    for (int i = 0; i <= STEPS; ++i) {
        auto value = Convert(sensor, lowVolts + (highVolts - lowVolts) * i / STEPS);
        if (!value) continue;
        low = any ? std::min(low, *value) : *value;
        high = any ? std::max(high, *value) : *value;
        any = true;
    }
    // A table's extremes lie at its points, which can fall between two samples, so those inside
    // the range are added exactly.
    if (sensor.law == SensorLaw::Table) {
        for (const SensorPoint& p : sensor.points) {
            if (p.volts < lowVolts || p.volts > highVolts) continue;
            low = any ? std::min(low, p.value) : p.value;
            high = any ? std::max(high, p.value) : p.value;
            any = true;
        }
    }
    // The result has some height in either case: nothing convertible gives 0 to 1, and a constant
    // 7 gives 7 to 8.
    if (!any) low = high = 0;
    if (high == low) high = low + 1;
}

std::optional<Sensor> SensorPreset(const std::string& word) {
    // a linear probe: -20 degC at 0 V, 80 degC at 5 V
    if (word == "temperature") return Linear("Temperature", "\xC2\xB0" "C", 0, -20, 5, 80);
    // a light sensor: 0 lx at 0 V, 10000 lx at 5 V
    if (word == "light") return Linear("Illuminance", "lx", 0, 0, 5, 10000);
    // an absolute pressure sensor fed with 5 V: U = 5 (0.009 P - 0.095), P in kPa
    if (word == "pressure") return Linear("Pressure", "kPa", 0.2, 15, 4.7, 115);
    return std::nullopt;
}

const std::vector<std::string>& SensorPresetWords() {
    static const std::vector<std::string> words = {"temperature", "light", "pressure"};
    return words;
}

// A preset word is tried first, then the text is read field by field, with next as the index of
// the first field not yet used. error is written only when nothing is returned.
std::optional<Sensor> ParseSensor(const std::string& text, std::string& error) {
    if (auto preset = SensorPreset(text)) return preset;
    auto fields = OptionFields(text, ':');
    const std::string& law = fields[0];
    if (law != "linear" && law != "poly" && law != "table") {
        error = "'" + text + "' is no sensor: give temperature, light, pressure, or linear:, poly:, table:";
        return std::nullopt;
    }
    Sensor s;
    std::size_t next = 1;
    if (law == "poly") {
        s.law = SensorLaw::Polynomial;
        if (fields.size() < 2 || fields[1].empty()) {
            error = "poly needs its coefficients, poly:C0,C1[,C2...]:UNIT";
            return std::nullopt;
        }
        for (const std::string& c : OptionFields(fields[1], ',')) {
            auto number = OptionNumber(c);
            if (!number) {
                error = "poly: '" + c + "' is not a number";
                return std::nullopt;
            }
            s.coefficients.push_back(*number);
        }
        next = 2;
    } else {
        s.law = law == "linear" ? SensorLaw::Linear : SensorLaw::Table;
        // A comma is what tells a point from the unit, so the points end at the first field
        // without one. In "linear:0,0:5,100:%" the loop takes two points and leaves next at "%".
        while (next < fields.size() && fields[next].find(',') != std::string::npos) {
            auto point = Point(fields[next]);
            if (!point) {
                error = law + ": '" + fields[next] + "' is not a point VOLTS,VALUE";
                return std::nullopt;
            }
            s.points.push_back(*point);
            ++next;
        }
        if (s.law == SensorLaw::Linear && s.points.size() != 2) {
            error = "linear needs two points, linear:V1,X1:V2,X2:UNIT (" + std::to_string(s.points.size()) + " given)";
            return std::nullopt;
        }
        // Equal volts would make Convert divide by zero.
        if (s.law == SensorLaw::Linear && s.points[0].volts == s.points[1].volts) {
            error = "linear: the two points need two different volts";
            return std::nullopt;
        }
        if (s.law == SensorLaw::Table && s.points.size() < 2) {
            error = "table needs two points or more, table:V1,X1:V2,X2[:...]:UNIT";
            return std::nullopt;
        }
        // Rising volts let Convert search the segments in order and keep each segment's width
        // above zero. fields[0] is the law, so point i comes from fields[i + 1] and the one before
        // it from fields[i].
        for (std::size_t i = 1; s.law == SensorLaw::Table && i < s.points.size(); ++i) {
            if (s.points[i].volts <= s.points[i - 1].volts) {
                error = "table: the volts of the points must rise (" + fields[i + 1] + " after " + fields[i] + ")";
                return std::nullopt;
            }
        }
    }
    if (next >= fields.size() || fields[next].empty()) {
        error = law + " needs a unit after its " + (law == "poly" ? "coefficients" : "points");
        return std::nullopt;
    }
    s.unit = fields[next++];
    // The name may be left out: "linear:0,0:5,100:%" gets "Valeur", and SensorTitle then gives
    // "Valeur (%)".
    s.name = next < fields.size() && !fields[next].empty() ? fields[next++] : "Valeur";
    if (next < fields.size()) {
        error = law + ": '" + fields[next] + "' after the name is one field too many";
        return std::nullopt;
    }
    return s;
}

bool SplitSensorOption(const std::string& option, std::string& channel, std::string& text) {
    auto at = option.find('=');
    // Splits at the first '=', so a later one stays in the sensor text. Both sides must hold
    // something: "=light" and "a0=" are refused, and channel and text are then left as they were.
    if (at == std::string::npos || at == 0 || at + 1 == option.size()) return false;
    channel = option.substr(0, at);
    text = option.substr(at + 1);
    return true;
}

std::string SensorTitle(const Sensor& sensor) { return sensor.name + " (" + sensor.unit + ")"; }

}  // namespace acq
