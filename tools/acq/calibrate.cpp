// calibrate: an analog input read at two known conditions, and the sensor's
// two points that they give, in the form that log --sensor takes.
#include <cmath>
#include <iostream>
#include <string>

#include "commands.h"
#include "errors.h"
#include "format.h"

namespace acq {

namespace {

// The mean of samples readings of the input; a failed one fails it all.
double MeanVolts(Session& session, const Deliverable& library, int input, int samples) {
    double sum = 0;
    for (int i = 0; i < samples; ++i) {
        if (StopRequested()) throw Failure("calibrate: interrupted; nothing was written");
        Reading reading = ReadVolts(library, input);
        session.CheckFirstReading(reading);
        if (!reading.Ok()) {
            throw Failure("calibrate: reading " + std::to_string(i + 1) + " of input " + std::to_string(input) +
                          " failed (" + ShowReading(reading, 0) + "); nothing was written");
        }
        sum += reading.value;
    }
    return sum / samples;
}

}  // namespace

int RunCalibrate(Session& session, const CalibrateOptions& options) {
    const Deliverable& library = session.Library(true);
    double volts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        std::cerr << "calibrate: bring input " << options.input << "'s sensor to " << ShortestReal(options.values[i])
                  << " " << options.unit << ", then press Enter\n"
                  << std::flush;
        std::string line;
        if (!std::getline(std::cin, line)) throw Failure("calibrate: no Enter came (end of input); nothing was written");
        volts[i] = MeanVolts(session, library, options.input, options.samples);
        std::cerr << "calibrate: " << ShortestReal(options.values[i]) << " " << options.unit << " reads "
                  << FixedReal(volts[i], INPUT_DECIMALS[options.input]) << " V\n";
    }
    if (volts[0] == volts[1]) {
        throw Failure("calibrate: both conditions read " + ShortestReal(volts[0]) +
                      " V: they cannot tell the values apart; nothing was written");
    }
    // the text for log --sensor
    std::string text = std::to_string(options.input) + "=linear:" + ShortestReal(volts[0]) + "," +
                       ShortestReal(options.values[0]) + ":" + ShortestReal(volts[1]) + "," +
                       ShortestReal(options.values[1]) + ":" + options.unit;
    if (!options.name.empty()) text += ":" + options.name;
    std::cout << text << "\n" << std::flush;
    return 0;
}

}  // namespace acq
