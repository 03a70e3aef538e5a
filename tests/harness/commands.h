// Test commands for the harness program, one a line on its standard input,
// so that page tests can change the world under the running program: the
// site's speed and catalogue, and the cards on the simulated USB hub.
//
//   latency MS                   the site answers this late
//   stale N                      the site changes N plays
//   stall PREFIX                 site requests whose target starts with PREFIX
//                                never finish
//   fault PATH STATUS [RA [N]]   the site answers STATUS (Retry-After RA, "-" for
//                                none) to the next N requests under PATH (-1: all)
//   plug PATH [MAC [PRODUCT…]]   a factory card on PATH (MAC default: the second card's)
//   foreign PATH [PRODUCT…]      a USB serial adapter of another vendor on PATH
//   unplug PATH                  pulls the cable of the card on PATH
//   replug PATH                  the card pulled from PATH comes back, its flash as it was
//   reenumerate PATH NEW         the card on PATH drops off the bus and returns as NEW
//   stuck PATH on|off            GPIO9 stuck low: every reset ends in download mode
//   slow MS                      every write on a port waits MS ms first (0: a quick line)
//   ports ok|fail                port listing works or fails
//   hold | release               the line of every port stalls or goes on
//   sha256 PATH OFFSET LENGTH    the SHA-256 of a region of the flash of the card on PATH
//   revealed                     the paths the pages asked to reveal, as a JSON list
//   pick PATH…                   what the native pickers answer next (empty: cancelled)
//
// Each command answers one line: "ok NAME" followed by its result, if any,
// or "error NAME: why".
#pragma once

#include <string>

namespace harness {

class Harness;

std::string RunCommand(Harness& h, const std::string& line);

}  // namespace harness
