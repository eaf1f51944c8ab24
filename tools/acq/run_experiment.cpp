// acq run and acq check: an experiment file put to work.
#include "run_experiment.h"

#include <iostream>

#include "commands.h"
#include "serve.h"

namespace acq {

namespace {

Language LanguageOf(const std::string& lang) { return ChooseLanguage(lang, EnvironmentLanguage()); }

}  // namespace

void ApplyExperimentTarget(const Experiment& experiment, GlobalOptions& global) {
    // The command line's module is kept if there is one. Otherwise moduleGiven is set along with
    // the name, so code that reads global afterwards sees a module as given.
    if (!global.moduleGiven && !experiment.module.empty()) {
        global.module = experiment.module;
        global.moduleGiven = true;
    }
    if (!global.portGiven && !experiment.port.empty()) global.port = experiment.port;
}

LogOptions ExperimentRunOptions(const Experiment& experiment, const RunExperimentOptions& options) {
    LogOptions log = ExperimentLog(experiment, LanguageOf(options.lang));
    if (!options.output.empty()) log.csv = options.output;
    if (options.force) log.existing = Existing::Replace;
    // The check comes after the overrides, so it judges the output and the replace choice that
    // will really apply.
    CheckLogOptions(log);
    return log;
}

int RunExperiment(Session& session, const Experiment& experiment, const RunExperimentOptions& options) {
    // The options are built first: a file that is refused throws before its title or instructions
    // are shown.
    const LogOptions log = ExperimentRunOptions(experiment, options);
    const Language language = LanguageOf(options.lang);
    std::cerr << experiment.title.In(language) << "\n";
    // An empty text is skipped together with its blank line, so the title is not followed by a
    // gap.
    for (const Text* text : {&experiment.description, &experiment.instructions}) {
        if (!text->In(language).empty()) std::cerr << "\n" << text->In(language) << "\n";
    }
    std::cerr << "\n" << std::flush;
    return options.serve.empty() ? RunLog(session, log) : RunLogServed(session, log, options.serve);
}

int CheckExperiment(const Experiment& experiment, const std::string& lang) {
    std::cout << experiment.file << ": " << ExperimentSummary(experiment, LanguageOf(lang)) << "\n";
    return 0;
}

}  // namespace acq
