// An experiment file: one TOML file that describes a lab practical (its
// texts in French and English, the module and port if it fixes them, the
// channels with their sensors, the run's pace, start and stop, plot and
// output), read and checked field by field, and the log run it describes.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace acq {

enum class Language { French, English };

// A text the file gives in both languages; one given alone serves for both.
struct Text {
    std::string fr;
    std::string en;
    const std::string& In(Language language) const { return language == Language::French ? fr : en; }
};

struct ExperimentChannel {
    std::string id;          // "a0", "b3"
    Text name;               // the column's name; empty: the sensor's, else the library's
    std::string sensor;      // the sensor in log --sensor's text, its name left to `name`; "" for none
    Text sensorName;         // the sensor's own name, when `name` gives none
};

struct Experiment {
    std::string file;  // as it was named, for the messages
    Text title;
    Text description;
    Text instructions;
    std::string module;  // "ACQDRV1", "ACQDRV2", or "" for the command line's choice
    std::string port;    // "" for the command line's choice
    std::vector<ExperimentChannel> channels;
    // the run's other settings, as log takes them (channels, sensors and
    // their names are filled by ExperimentLog for a language)
    LogOptions log;
};

// A field that is wrong: where, which, and why. what() is the whole line,
//   cooling.toml:12:9: channels[1].sensor: unknown preset "temp"; presets: temperature, light, pressure
// line and column count from 1; 0 when the fault has no place in the text
// (a file that cannot be read).
class ExperimentError : public std::runtime_error {
public:
    ExperimentError(const std::string& file, int line, int column, const std::string& field, const std::string& why);
    int line;
    int column;
    std::string field;  // "channels[1].sensor", "" for the file as a whole
    std::string why;
};

// Reads and checks the file's text; name is how the messages call it.
// Every key is known or refused, every value checked as log checks its
// options. Throws ExperimentError at the first wrong field.
Experiment ParseExperiment(std::string_view text, const std::string& name);

// The same from a file. A file that cannot be read is an ExperimentError
// without a place.
Experiment LoadExperiment(const std::string& path);

// The log run of the experiment, with its channels and sensors named in language.
LogOptions ExperimentLog(const Experiment& experiment, Language language);

// The reader's language: the --lang word if given ("fr", "en"), else the
// first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set and not empty,
// French when it starts with "fr", English otherwise (and when none is set).
//   ChooseLanguage("", "fr_FR.UTF-8")   -> French   (from the environment)
//   ChooseLanguage("en", "fr_FR.UTF-8") -> English  (--lang wins)
//   ChooseLanguage("", "C.UTF-8")       -> English
Language ChooseLanguage(const std::string& flag, const std::string& environment);
// The environment's word for ChooseLanguage.
std::string EnvironmentLanguage();

// One line that says what the file runs:
//   "Cooling curve": a0 Temperature (°C), every 1 s for 600 s, start on fall:a0:60, to cooling.csv
std::string ExperimentSummary(const Experiment& experiment, Language language);

}  // namespace acq
