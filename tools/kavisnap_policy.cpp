// kavisnap: the commands of retention policies, prune and timeline, over libkavisnappolicy.
#include <CLI/CLI.hpp>

#include "kavisnap.h"

namespace kavisnap {

void AddPolicyCommands(CLI::App &app, int &status) {
    (void)app;
    (void)status;
}

}  // namespace kavisnap
