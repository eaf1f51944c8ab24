// acq run FILE: an experiment file's log run, with its texts shown first in
// the reader's language; acq check FILE: the file judged, and summed up.
#pragma once

#include <string>

#include "experiment.h"
#include "session.h"

namespace acq {

struct RunExperimentOptions {
    std::string file;
    std::string output;  // --output: instead of the file's output
    bool force = false;  // --force: replace the CSV and plot files that exist
    std::string serve;   // --serve [HOST:]PORT: with the live view
    std::string lang;    // --lang fr|en; "" for the environment's
};

// The module and port that the file fixes, where the command line gave none:
// the command line's choice wins.
void ApplyExperimentTarget(const Experiment& experiment, GlobalOptions& global);

// The log run that the file describes, with the command line's overrides.
// Throws a UsageError for what log itself would refuse.
LogOptions ExperimentRunOptions(const Experiment& experiment, const RunExperimentOptions& options);

// Shows the title, description and instructions on stderr, then runs the
// log (with the live view when asked). Returns log's exit code.
int RunExperiment(Session& session, const Experiment& experiment, const RunExperimentOptions& options);

// Prints the file's one-line summary on standard output; returns 0.
int CheckExperiment(const Experiment& experiment, const std::string& lang);

}  // namespace acq
