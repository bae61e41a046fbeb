// Framework service "process": the pages end or restart the process.
//   exit {code}  -> App::exit(code); code defaults to 0
//   restart      -> App::restart()
// Main thread (as every Service::handle).
#pragma once

#include <memory>

#include "platform/app.h"

namespace tavrin::platform {

std::unique_ptr<Service> make_process_service();

}  // namespace tavrin::platform
