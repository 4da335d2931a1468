// fpdctl sim --replay: the detector of a capture, played again.
#ifndef FPDCTL_REPLAYCOMMAND_H
#define FPDCTL_REPLAYCOMMAND_H

#include "Cli.h"

namespace fpdctl {

// The options of fpdctl sim that belong to the replay (listed in its help).
const std::vector<OptionDef>& ReplayOptions();
// Options of fpdctl sim that a replay does not take: the capture decides.
bool ReplayExcludes(const std::string& option);
// Runs the replay with the parsed options of fpdctl sim.
int RunReplay(const Args& args);

}  // namespace fpdctl

#endif
