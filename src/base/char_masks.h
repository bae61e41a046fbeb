// Classification of 64 characters at once into bit masks (bit i describes
// p[i]), for the loops that read long arrays of small integers. Any thread.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavrin::char_masks {

struct Masks {
  uint64_t comma = 0;  // ','
  uint64_t digit = 0;  // '0' to '9'
  uint64_t zero = 0;   // '0'
};

// The 64 characters at `p` must all be readable.
inline Masks classify_64(const char* p) {
  Masks m;
#if defined(__SSE2__)
  const __m128i comma = _mm_set1_epi8(',');
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i below = _mm_set1_epi8('0' - 1);
  const __m128i above = _mm_set1_epi8('9' + 1);
  for (int i = 0; i < 4; ++i) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    // Signed compares: bytes from 0x80 up are negative and so never digits.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, below), _mm_cmplt_epi8(x, above));
    const auto shift = 16 * i;
    m.comma |=
        static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma))))
        << shift;
    m.digit |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(digit))) << shift;
    m.zero |=
        static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))))
        << shift;
  }
#else
  for (int i = 0; i < 64; ++i) {
    const char c = p[i];
    m.comma |= static_cast<uint64_t>(c == ',') << i;
    m.digit |= static_cast<uint64_t>(c >= '0' && c <= '9') << i;
    m.zero |= static_cast<uint64_t>(c == '0') << i;
  }
#endif
  return m;
}

}  // namespace tavrin::char_masks
