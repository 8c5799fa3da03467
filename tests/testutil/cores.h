// Puts a core where the engine looks for it: a small launcher script
// padded past the size under which the engine would download a core.
#pragma once

#include <string>
#include <vector>

namespace testutil {

// The stand-in core (tests/doubles/core), with extra environment entries
// ("NAME=value" words, e.g. "FAKECORE_NO_PORT=1") for its fault modes.
void installFakeCore(const std::string& path, const std::string& env = "");
// Debian's v2ray through the "run -c FILE" shim.
void installV2rayCore(const std::string& path);
// Any program, run with the engine's arguments.
void installCoreScript(const std::string& path, const std::string& body);
// Process ids of the cores running a document of the data folder `dir`
// (a shell launcher that has not yet exec'd counts too): the ones an
// engine started, and those a crashed engine left behind.
std::vector<int> coreProcessIds(const std::string& dir);
// Kills the cores that a killed or crashed engine left running on the fixed
// ports, those whose command line names the data folder `dir`.
void endCores(const std::string& dir);

}  // namespace testutil
