// fpdctl's commands; each parses argv[first..] itself and returns the exit status.
#ifndef FPDCTL_COMMANDS_H
#define FPDCTL_COMMANDS_H

namespace fpdctl {

int RunDemo(int argc, char** argv, int first);
int RunSim(int argc, char** argv, int first);
int RunConnect(int argc, char** argv, int first);
int RunView(int argc, char** argv, int first);

}  // namespace fpdctl

#endif
