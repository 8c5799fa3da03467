// Puts a core where the engine looks for it: the real one, or a small
// launcher script padded past the size under which the engine would
// download a core. A core in the data folder runs only when its SHA-256 is
// the one the settings name: each of these makes the file it installed the
// known core of this process's settings (see trustCore); an engine process
// learns it from EngineProcess.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The stand-in core (tests/doubles/core), with extra environment entries
// ("NAME=value" words, e.g. "FAKECORE_NO_PORT=1") for its fault modes.
void installFakeCore(const std::string& path, const std::string& env = "");
// The real core (scripts/build-core.sh), linked in at `path`; with
// `geoFiles` its geoip.dat and geosite.dat beside it too. Without them
// the engine's documents leave out every "geoip:" and "geosite:" matcher,
// so that tests on loopback addresses (which geoip:private would send
// direct) see their traffic go through the server.
void installXrayCore(const std::string& path, bool geoFiles = false);
// What the real core says of the document `configFile` when it only
// checks it ("xray run -test"), with its data files looked for in
// `assetDir` as the engine's core looks for them: "" when it accepts the
// document, else the exit and everything it printed.
std::string coreRefusal(const std::string& configFile, const std::string& assetDir);
// Any program, run with the engine's arguments.
void installCoreScript(const std::string& path, const std::string& body);
// The SHA-256 of a file in lower-case hexadecimal ("" when unreadable);
// remembered while the file stays the same.
std::string fileSha256(const std::string& path);
// Makes the file at `path` the known core of this process's settings
// ("coreSHA256").
void trustCore(const std::string& path);
// Process ids of the cores running a document of the data folder `dir`
// (a shell launcher that has not yet exec'd counts too): the ones an
// engine started, and those a crashed engine left behind.
std::vector<int> coreProcessIds(const std::string& dir);
// Whether process `pid` still runs: it exists and is not a zombie (a child
// of a killed engine waits as one until the system's first process
// collects it).
bool processRunning(int pid);
// Kills the cores that a killed or crashed engine left running on the fixed
// ports, those whose command line names the data folder `dir`.
void endCores(const std::string& dir);

}  // namespace testutil
