// An accessible object of some application, named as on the accessibility
// bus: the application's unique bus name and the object's path, which mean
// the same on every connection to the bus.
#pragma once

#include <string>

namespace tavrin::platform::atspi {

struct ObjectRef {
  std::string bus_name;  // the application's unique name on the bus
  std::string path;
  bool operator==(const ObjectRef&) const = default;
};

}  // namespace tavrin::platform::atspi
