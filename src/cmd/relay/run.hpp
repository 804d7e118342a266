#pragma once

namespace vedur::relay {

// Builds the node's state, starts the API server and the reward task, and blocks. Returns never:
// once both tasks have ended nothing can run again and the process exits with status 2.
[[noreturn]] void Run();

}  // namespace vedur::relay
