/*
 * Parses one command line, runs it against the harness's site fixture, card bench or recorded
 * shell state, and frames the answer. RunCommand reads the first word and dispatches on it;
 * runCard handles the commands whose first argument is a card path. Each branch leaves an empty
 * text, a result text, or a text starting with "error ", and the last two lines turn that into the
 * one-line answer.
 */
#include "harness/commands.h"

#include <chrono>
#include <sstream>

#include "base/json.h"
#include "firmware/digest.h"
#include "harness/harness.h"
#include "tests/site/site.h"

namespace harness {

namespace {

// The rest of the line after the words read so far, without leading spaces.
std::string rest(std::istringstream& in) {
  // std::ws skips the spaces left after the last word read; on an exhausted line out stays empty,
  // which pick passes on as a cancelled picker and Plug turns into the default product name.
  std::string out;
  std::getline(in >> std::ws, out);
  return out;
}

// The path is read before dispatch because every command routed here takes it first; plug,
// foreign, replug and reenumerate go to the bench by name, while the rest need a card currently
// plugged on that path.
std::string runCard(Harness& h, const std::string& cmd, std::istringstream& in) {
  CardBench& cards = h.Cards();
  std::string path;
  in >> path;
  if (cmd == "plug") {
    std::string mac;
    in >> mac;
    // Without a MAC argument the card gets kOtherMAC; whatever follows on the line is the USB
    // product name.
    cards.Plug(FactoryCard(mac.empty() ? kOtherMAC : mac), path, rest(in));
    return "";
  }
  if (cmd == "foreign") {
    cards.PlugForeign(path, rest(in));
    return "";
  }
  if (cmd == "replug") {
    auto card = cards.Replug(path);
    return card.ok() ? "" : "error " + card.error().message();
  }
  if (cmd == "reenumerate") {
    std::string to;
    in >> to;
    base::Error err = cards.Reenumerate(path, to);
    return err.ok() ? "" : "error " + err.message();
  }
  // Find skips pulled entries, so unplug, stuck and sha256 on a path whose card was pulled or
  // reenumerated away all end here.
  sim::Card* card = cards.Find(path);
  if (card == nullptr) return "error no card on " + path;
  if (cmd == "unplug") {
    cards.Unplug(*card);
    return "";
  }
  if (cmd == "stuck") {
    std::string on;
    in >> on;
    // Only between jobs: the card belongs to the job's task while one runs.
    card->faults().strap_stuck_low = on == "on";
    return "";
  }
  // sha256
  size_t offset = 0, length = 0;
  in >> offset >> length;
  const auto& flash = card->flash();
  // Two comparisons instead of offset + length > size, so the sum is never formed and cannot wrap:
  // with 100 bytes of flash, offset 90 and length 20 fail because 20 > 100 - 90.
  if (offset > flash.size() || length > flash.size() - offset) return "error outside the flash";
  return firmware::Sha256Hex(
      std::string_view(reinterpret_cast<const char*>(flash.data()) + offset, length));
}

}  // namespace

std::string RunCommand(Harness& h, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string out;
  if (cmd == "latency" || cmd == "stale") {
    long long n = 0;
    in >> n;
    site::Site* fixture = h.Site();
    if (fixture == nullptr) {
      out = "error no site fixture";
    } else if (cmd == "latency") {
      fixture->SetLatency(std::chrono::milliseconds(n));
    } else {
      fixture->Mutate([n](site::Catalogue& cat) {
        // The cast keeps the comparison signed, so a zero or negative N changes nothing and an N
        // past the catalogue stops at its last play.
        for (long long i = 0; i < n && i < static_cast<long long>(cat.plays.size()); ++i) {
          ++cat.plays[i].revision;
        }
      });
    }
  } else if (cmd == "stall") {
    site::Site* fixture = h.Site();
    site::Fault f;
    in >> f.path;
    f.kind = site::Fault::kEndless;
    // An endless fault with times -1 stalls every request under the prefix, not just the next one.
    f.times = -1;
    if (fixture == nullptr) {
      out = "error no site fixture";
    } else if (f.path.empty()) {
      out = "error stall PREFIX";
    } else {
      fixture->AddFault(f);
    }
  } else if (cmd == "fault") {
    site::Site* fixture = h.Site();
    site::Fault f;
    std::string retry = "-";
    in >> f.path >> f.status >> retry >> f.times;
    // A TIMES of 0 counts as a single request.
    if (f.times == 0) f.times = 1;
    if (retry != "-") f.retryAfter = retry;
    if (fixture == nullptr) {
      out = "error no site fixture";
    } else if (f.path.empty() || f.status < 100) {
      out = "error fault PATH STATUS [RETRY-AFTER|-] [TIMES]";
    } else {
      fixture->AddFault(f);
    }
  } else if (cmd == "plug" || cmd == "foreign" || cmd == "unplug" || cmd == "replug" ||
             cmd == "reenumerate" || cmd == "stuck" || cmd == "sha256") {
    out = runCard(h, cmd, in);
  } else if (cmd == "slow") {
    long long ms = 0;
    in >> ms;
    h.Cards().SetWriteDelay(std::chrono::milliseconds(ms));
  } else if (cmd == "ports") {
    std::string how;
    in >> how;
    h.Cards().SetListFails(how == "fail");
  } else if (cmd == "hold") {
    h.Cards().Hold();
  } else if (cmd == "release") {
    h.Cards().Release();
  } else if (cmd == "revealed") {
    base::Json list = base::Json::array();
    for (const auto& p : h.Revealed()) list.push_back(p);
    out = base::EncodeCompact(list);
  } else if (cmd == "pick") {
    h.SetPicked(rest(in));
  } else {
    out = "error unknown command";
  }
  // The 6 stripped characters are the "error " prefix, so runCard's "error no card on P" for
  // unplug becomes "error unplug: no card on P".
  if (out.rfind("error ", 0) == 0) return "error " + cmd + ": " + out.substr(6);
  // An empty result, as from hold or slow, answers just "ok NAME".
  return out.empty() ? "ok " + cmd : "ok " + cmd + " " + out;
}

}  // namespace harness
