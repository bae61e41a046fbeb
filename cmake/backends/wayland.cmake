# Synthetic keys through a Wayland compositor's virtual-keyboard protocol;
# the protocol's client code is generated from its description at build time.
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()
set(_wl_protocol ${CMAKE_SOURCE_DIR}/src/platform/wayland/virtual-keyboard-unstable-v1.xml)
set(_wl_generated ${CMAKE_BINARY_DIR}/generated/wayland)
file(MAKE_DIRECTORY ${_wl_generated})
add_custom_command(
  OUTPUT ${_wl_generated}/virtual-keyboard-unstable-v1-client-protocol.h
         ${_wl_generated}/virtual-keyboard-unstable-v1-protocol.c
  COMMAND ${WAYLAND_SCANNER} client-header ${_wl_protocol}
          ${_wl_generated}/virtual-keyboard-unstable-v1-client-protocol.h
  COMMAND ${WAYLAND_SCANNER} private-code ${_wl_protocol}
          ${_wl_generated}/virtual-keyboard-unstable-v1-protocol.c
  DEPENDS ${_wl_protocol}
  VERBATIM)
file(GLOB TAVRIN_WAYLAND_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/wayland/*.cpp)
add_library(tavrin_wayland STATIC ${TAVRIN_WAYLAND_SOURCES}
            ${_wl_generated}/virtual-keyboard-unstable-v1-client-protocol.h
            ${_wl_generated}/virtual-keyboard-unstable-v1-protocol.c)
target_include_directories(tavrin_wayland PRIVATE ${_wl_generated})
target_link_libraries(tavrin_wayland PUBLIC tavrin_core PkgConfig::WAYLAND)
list(APPEND TAVRIN_BACKENDS tavrin_wayland)
