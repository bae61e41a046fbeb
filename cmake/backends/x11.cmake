# Synthetic keys through XTEST.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
file(GLOB TAVRIN_X11_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/x11/*.cpp)
add_library(tavrin_x11 STATIC ${TAVRIN_X11_SOURCES})
target_link_libraries(tavrin_x11 PUBLIC tavrin_core PkgConfig::X11)
list(APPEND TAVRIN_BACKENDS tavrin_x11)
