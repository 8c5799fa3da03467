// The service's tuning as the core will take it. One value the core's
// configuration reader refuses stops the core, and so every connection of
// every client that received it; the check below finds such values before
// the document is written, and the document does without them: a setting
// keeps its default, a list loses the entry.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acct/remote.h"
#include "chans/channels.h"

namespace nerio::engine {

// What lies beside the core for the document to name.
struct CoreData {
  bool geoFiles = false;  // both geoip.dat and geosite.dat
  // The codes each file holds, as the core looks them up ("RU",
  // "CATEGORY-RU"); nothing when the file could not be read as the core
  // reads it, and then codes are not checked.
  std::optional<std::set<std::string>> geoipCodes;
  std::optional<std::set<std::string>> geositeCodes;
};

// One value left out of the document.
struct Dropped {
  std::string server;  // the server's tag for a server's own value; "" for a setting
  std::string key;     // the settings key ("xPadding", "ruIps", "xmux"), or the server's field ("mode")
  std::string value;   // the value as JSON text (a rule as its object)
  std::string kept;    // the value written instead, as JSON text; "" when an entry of a list was dropped
  bool operator==(const Dropped&) const = default;
};

struct CheckedTuning {
  acct::Remote remote;
  std::vector<chans::Node> servers;  // as given, with what the core refuses of them replaced
  std::vector<Dropped> dropped;      // in the order of the document's keys
};

// `remote` and the servers whose outbounds the document holds, less what
// the core would refuse beside `data`: xhttp padding, xmux values, the
// fragment outbound's texts, DNS servers, entries of the direct lists and
// of the extra rules (a rule left with nothing to match, or with a port
// list the core refuses, goes whole: a rule that lost a matcher would match
// more than the service asked for), data-file entries the files do not
// hold, and a server's xhttp mode. A fragment length below 1 goes too: the
// core takes it and then dies at the first packet it cuts. Pure.
CheckedTuning checkTuning(acct::Remote remote, std::vector<chans::Node> servers, const CoreData& data);

// The journal line for one dropped value.
std::string droppedLine(const Dropped& d);

// What lies beside the core at `xrayPath`: reads the codes of its data
// files (remembered while a file keeps its size and time).
CoreData coreDataBeside(const std::string& xrayPath);

// The codes of a core data file (geoip.dat, geosite.dat) as the core finds
// them; nothing when the file is missing or holds no entry the core could
// read.
std::optional<std::set<std::string>> datCodes(const std::string& path);

}  // namespace nerio::engine
