// A sensor on an analog input: the quantity it measures, its unit, and how
// the volts of the input become that quantity. The command line names one
// per channel ("0=temperature", "1=linear:0.5,0:4.5,100:kPa:Pression").
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace acq {

enum class SensorLaw {
    Linear,      // through two calibration points
    Polynomial,  // c0 + c1 U + c2 U^2 + ...
    Table,       // linear between the points of a table, nothing outside it
};

struct SensorPoint {
    double volts = 0;
    double value = 0;
};

struct Sensor {
    std::string name;  // "Temperature", in UTF-8
    std::string unit;  // "°C", in UTF-8
    SensorLaw law = SensorLaw::Linear;
    std::vector<SensorPoint> points;  // Linear: two; Table: two or more, volts rising
    std::vector<double> coefficients; // Polynomial: c0, c1, ...
};

// The value that the volts mean, or none where the law gives none (a volts
// outside a table, a number that is not finite).
//   Convert(temperature preset, 2.0)              -> 20      (20 U - 20)
//   Convert(table 0,0 : 1,10 : 2,40, 1.5)         -> 25
//   Convert(table 0,0 : 1,10 : 2,40, 2.5)         -> none
std::optional<double> Convert(const Sensor& sensor, double volts);

// The lowest and highest value over the input's volts from low to high, for
// a plot's axis: a law that is not monotonic is sampled.
void ConvertedRange(const Sensor& sensor, double lowVolts, double highVolts, double& low, double& high);

// The presets: "temperature", "light", "pressure"; none for another word.
std::optional<Sensor> SensorPreset(const std::string& word);
// Their words, in that order.
const std::vector<std::string>& SensorPresetWords();

// One sensor from its text (after the "CH="): a preset's word, or
//   linear:V1,X1:V2,X2:UNIT[:NAME]
//   poly:C0,C1[,C2...]:UNIT[:NAME]
//   table:V1,X1:V2,X2[:V3,X3...]:UNIT[:NAME]
// A NAME left out is the unit's quantity, "Valeur". On a fault, none and
// error says which part is wrong.
std::optional<Sensor> ParseSensor(const std::string& text, std::string& error);

// "0=temperature" -> the channel's word ("0") and the sensor's text.
bool SplitSensorOption(const std::string& option, std::string& channel, std::string& text);

// "Temperature (°C)": the sensor's column title.
std::string SensorTitle(const Sensor& sensor);

}  // namespace acq
