/*
 * Passes the trust question on to the platform layer and words the answer for the log.
 */
#include "accessibility/trust.h"

namespace tavrin::accessibility {

bool ax_trusted(platform::Accessibility& ax, bool prompt) { return ax.trusted(prompt); }

std::string trust_line(bool trusted) {
  return std::string("[perms] accessibility trusted: ") + (trusted ? "true" : "false");
}

}  // namespace tavrin::accessibility
