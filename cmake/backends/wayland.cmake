# Synthetic keys through a Wayland compositor's virtual-keyboard protocol and
# the seat's clipboard through its data-control protocol; the protocols'
# client code is generated from their descriptions at build time.
pkg_check_modules(WAYLAND REQUIRED IMPORTED_TARGET wayland-client xkbcommon glib-2.0)
pkg_get_variable(WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT WAYLAND_SCANNER)
  find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)
endif()
set(_wl_generated ${CMAKE_BINARY_DIR}/generated/wayland)
file(MAKE_DIRECTORY ${_wl_generated})
set(_wl_generated_sources)
foreach(_wl_name virtual-keyboard-unstable-v1 wlr-data-control-unstable-v1)
  set(_wl_protocol ${CMAKE_SOURCE_DIR}/src/platform/wayland/${_wl_name}.xml)
  add_custom_command(
    OUTPUT ${_wl_generated}/${_wl_name}-client-protocol.h ${_wl_generated}/${_wl_name}-protocol.c
    COMMAND ${WAYLAND_SCANNER} client-header ${_wl_protocol}
            ${_wl_generated}/${_wl_name}-client-protocol.h
    COMMAND ${WAYLAND_SCANNER} private-code ${_wl_protocol} ${_wl_generated}/${_wl_name}-protocol.c
    DEPENDS ${_wl_protocol}
    VERBATIM)
  list(APPEND _wl_generated_sources ${_wl_generated}/${_wl_name}-client-protocol.h
       ${_wl_generated}/${_wl_name}-protocol.c)
endforeach()
file(GLOB TAVRIN_WAYLAND_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/wayland/*.cpp)
add_library(tavrin_wayland STATIC ${TAVRIN_WAYLAND_SOURCES} ${_wl_generated_sources})
target_include_directories(tavrin_wayland PRIVATE ${_wl_generated})
target_link_libraries(tavrin_wayland PUBLIC tavrin_core PkgConfig::WAYLAND)
list(APPEND TAVRIN_BACKENDS tavrin_wayland)
