#pragma once
// `orvo routes --repair`: the routes whose sender is gone pointed at the sender of the
// same label and channel count on the device their reference names.
#include <vector>

#include "cli/common.h"
#include "client/network.h"

namespace orvo_cli {

struct RepairOptions {
  bool dry_run = false;
  bool yes = false;
};

// Shows the plan for the network as read (`routes` from match_routes of `readings`),
// asks for confirmation unless --yes or --dry-run, carries it out route by route and shows
// each result. The exit status is 1 when a route whose sender is gone is not repaired
// (left alone, or failed), or when a listed device does not answer.
int run_routes_repair(const Globals& g, const std::vector<network::DeviceReading>& readings,
                      const std::vector<network::Route>& routes, const RepairOptions& o);

}  // namespace orvo_cli
