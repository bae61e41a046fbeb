# The accessibility interface through AT-SPI, with the bus queries over GDBus.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0 gobject-2.0)
file(GLOB TAVRIN_ATSPI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/atspi/*.cpp)
add_library(tavrin_atspi STATIC ${TAVRIN_ATSPI_SOURCES})
target_link_libraries(tavrin_atspi PUBLIC tavrin_core PkgConfig::ATSPI)
list(APPEND TAVRIN_BACKENDS tavrin_atspi)
