// Profiling routes under "/debug/pprof/": what the platform can give without a
// profiler linked into the agent. Served: the index, the command line, every
// thread with its state and kernel stack, the thread count, memory in use
// (process figures and the allocator's statistics) and symbol lookup. CPU
// profiles, past allocations, blocking, lock contention and execution traces
// need a sampling profiler that this build does not link: those routes answer
// 501 with a text body that says so.
#pragma once

#include <functional>
#include <string>

#include "api/api.h"

namespace omra::api {

// Registers one handler for a method ("GET" or "POST") and a path.
using AddRoute =
    std::function<void(const std::string& method, const std::string& path, HttpServer::Handler)>;

// The twelve profiling routes.
void RegisterProfiling(const AddRoute& add, const Options& options);

// Symbol lookup: for every address in `query` (hexadecimal, "0x" optional,
// separated by "+"), a line "<address> <function name>"; unknown addresses are
// left out. At most the first 10000 addresses are looked up.
std::string LookupSymbols(std::string_view query);

}  // namespace omra::api
