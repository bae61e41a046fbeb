// The system keyring: secret texts addressed by service and account. Read
// tells a missing item apart from a failure; write adds the item or replaces
// its value (never a second item); remove counts a missing item as removed.
// Error texts are the keyring's own description and never carry the value.
//
// The backend is platform/secret's (the Secret Service); platform/fake has
// a scripted one.
// Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tavrin::platform {

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual Result<std::optional<std::string>> read(std::string_view service,
                                                  std::string_view account) = 0;
  virtual Status write(std::string_view service, std::string_view account,
                       std::string_view value) = 0;
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

}  // namespace tavrin::platform
