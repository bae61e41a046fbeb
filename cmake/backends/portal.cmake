# The global hotkey and synthetic keys through the XDG desktop portal, over
# GDBus; the shortcut triggers are named by the X keysyms of the X11 backend.
pkg_check_modules(PORTAL_GIO REQUIRED IMPORTED_TARGET gio-2.0)
file(GLOB TAVRIN_PORTAL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/portal/*.cpp)
add_library(tavrin_portal STATIC ${TAVRIN_PORTAL_SOURCES})
target_link_libraries(tavrin_portal PUBLIC tavrin_core tavrin_x11 PkgConfig::PORTAL_GIO)
list(APPEND TAVRIN_BACKENDS tavrin_portal)
