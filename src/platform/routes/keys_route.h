// Synthetic keys that pick a path per source: candidates in order, each
// with a test of whether it applies to the window that has the focus now;
// the first applying candidate that can make a source makes it. When none
// applies or every applying one fails, no source is made, so no keystroke
// is reported as sent that nothing delivers.
//
// Threads: main thread only, as the candidates' keys and tests are.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/keys.h"

namespace tavrin::platform {

struct KeysCandidate {
  std::string name;  // in errors: "desktop portal", "XTest", ...
  std::shared_ptr<SyntheticKeys> keys;
  std::function<bool()> applies;  // empty: always
};

// Error of create_source: "no keystroke path reaches the focused window",
// or each applying candidate's failure ("NAME: cause", joined by "; ").
std::shared_ptr<SyntheticKeys> make_keys_route(std::vector<KeysCandidate> candidates);

}  // namespace tavrin::platform
