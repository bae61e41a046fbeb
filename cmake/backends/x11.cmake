# Synthetic keys through XTEST; global hotkeys through key grabs, watched by
# the GLib main loop.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
file(GLOB TAVRIN_X11_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/x11/*.cpp)
add_library(tavrin_x11 STATIC ${TAVRIN_X11_SOURCES})
target_link_libraries(tavrin_x11 PUBLIC tavrin_core PkgConfig::X11 PkgConfig::GLIB)
list(APPEND TAVRIN_BACKENDS tavrin_x11)
