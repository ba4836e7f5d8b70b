// kavisnap: the commands of replication with btrfs send and receive, over libkavisnappolicy.
#include <CLI/CLI.hpp>

#include "kavisnap.h"

namespace kavisnap {

void AddReplicationCommands(CLI::App &app, int &status) {
    (void)app;
    (void)status;
}

}  // namespace kavisnap
