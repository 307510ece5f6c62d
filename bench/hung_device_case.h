// What a device whose request hangs costs the host, native only: the host's commands one after another while the
// request waits, each with its result and how long the host waited for it. Not a ratio: scripts/bench.sh runs it
// once per full run (it takes as long as the requests wait) and the report tells it.
#pragma once

#include <string>
#include <vector>

// One line of JSON per path: {"path", "requestMs", "commands": [{"code", "result", "ms"}, ...]}.
std::vector<std::string> hungDeviceRuns();
