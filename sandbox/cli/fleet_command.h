// appliance-sandbox --fleet: a fleet of sample appliances reachable by ssh.
#pragma once

namespace cli {

// True when the command line asks for a fleet (--fleet N).
bool WantsFleet(int argc, char** argv);
// Starts the fleet, prints where its files are and waits until interrupted.
int RunFleet(int argc, char** argv);

}  // namespace cli
