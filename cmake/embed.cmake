# tavrin_embed(<out.cpp> <namespace> <function> <file>)
# Writes a source file defining `std::span<const unsigned char> <namespace>::<function>()`
# over the bytes of <file>, followed by a NUL that is not part of the span.
# Regenerated when <file> changes. Meant for small files (configuration, icons, scripts).
function(tavrin_embed out_cpp ns fn file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(content "// Generated from ${file}; do not edit.\n#include <span>\n\nnamespace ${ns} {\nnamespace {\nconst unsigned char kData[] = {\n${bytes}0x00};\n}  // namespace\nstd::span<const unsigned char> ${fn}() { return {kData, ${size}}; }\n}  // namespace ${ns}\n")
  if(EXISTS "${out_cpp}")
    file(READ "${out_cpp}" old)
  endif()
  if(NOT "${old}" STREQUAL "${content}")
    file(WRITE "${out_cpp}" "${content}")
  endif()
endfunction()
