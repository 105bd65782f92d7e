// Runs a piece of work in a fresh child process, so that it starts from the state the process
// had at the fork and leaves nothing behind: a firmware run from reset needs all of the
// firmware's static variables at zero, as after power-on, and only a new process gives that
// again after a first run.
//
// The child runs `body` and sends the bytes it returns back through a pipe. Assertions belong
// in the parent, on the bytes that come back: a test framework's failures inside the child are
// not seen by the parent.
#ifndef VELMORA_SIM_CHILD_RUN_H
#define VELMORA_SIM_CHILD_RUN_H

#include <functional>
#include <optional>
#include <string>

namespace sim {

// The bytes `body` returned in the child, or nullopt if the child did not finish normally
// (a crash, a signal, an exception that left `body`, a sanitizer report, an exit of its own).
// In that case `failure`, if given, receives a one-line description.
std::optional<std::string> run_in_child(const std::function<std::string()>& body, std::string* failure = nullptr);

}  // namespace sim

#endif
