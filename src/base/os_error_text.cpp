#include "base/os_error_text.h"

#include <locale.h>
#include <string.h>

namespace tavrin {

std::string os_error_text(int code) {
  // Made once and never changed; strerror_l reads it from any thread.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return "error " + std::to_string(code);
  return strerror_l(code, c_locale);
}

}  // namespace tavrin
