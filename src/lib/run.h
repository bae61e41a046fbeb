// Process start: builds the application and runs the event loop.
#pragma once

namespace tavrin {

// Main thread. Does not return while the system runs; returns the exit status.
int run();

}  // namespace tavrin
