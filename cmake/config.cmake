# tavrin_config_library(<target> VERSION <semver> ENDPOINT <url> PUBKEY <base64>)
# An object library defining `tavrin::generated::config_text()` (src/config/
# embedded.h): src/tavrin.conf.json with the application's version, the
# update manifest URL (empty: no endpoint) and the updater's public key
# (Base64 of a minisign public-key file) filled in. Every executable that
# builds the embedded configuration links exactly one of these; executables
# that differ only in their configuration share everything else, so each
# costs one small compile and a link.
function(tavrin_config_library target)
  cmake_parse_arguments(ARG "" "VERSION;ENDPOINT;PUBKEY" "" ${ARGN})
  if(NOT ARG_VERSION)
    message(FATAL_ERROR "tavrin_config_library(${target}): no VERSION")
  endif()
  set(TAVRIN_CONF_VERSION "${ARG_VERSION}")
  set(TAVRIN_CONF_PUBKEY "${ARG_PUBKEY}")
  if("${ARG_ENDPOINT}" STREQUAL "")
    set(TAVRIN_CONF_ENDPOINTS "[]")
  else()
    string(REPLACE "\\" "\\\\" url "${ARG_ENDPOINT}")
    string(REPLACE "\"" "\\\"" url "${url}")
    set(TAVRIN_CONF_ENDPOINTS "[\"${url}\"]")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/generated/${target}")
  configure_file("${CMAKE_SOURCE_DIR}/src/tavrin.conf.json" "${dir}/tavrin.conf.json" @ONLY)
  tavrin_embed("${dir}/config_text.cpp" tavrin::generated config_text "${dir}/tavrin.conf.json")
  add_library(${target} OBJECT "${dir}/config_text.cpp")
endfunction()
