/*
 * Converts the process arguments to strings and hands them to run, whose result is the exit
 * status.
 */
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "startup/run.h"

namespace tavrin::app {
int main(std::vector<std::string> args) { return run(std::move(args)); }
}  // namespace tavrin::app

int main(int argc, char** argv) {
  return tavrin::app::main(tavrin::platform::take_arguments(argc, argv));
}
