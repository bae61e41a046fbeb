# The accessibility interface through AT-SPI, every bus query over GDBus: of
# libatspi only the constants header is used, so none of its caches follows
# the bus.
pkg_check_modules(ATSPI REQUIRED atspi-2)
pkg_check_modules(ATSPI_GIO REQUIRED IMPORTED_TARGET gio-2.0 gobject-2.0)
file(GLOB TAVRIN_ATSPI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/atspi/*.cpp)
add_library(tavrin_atspi STATIC ${TAVRIN_ATSPI_SOURCES})
target_include_directories(tavrin_atspi SYSTEM PUBLIC ${ATSPI_INCLUDE_DIRS})
target_link_libraries(tavrin_atspi PUBLIC tavrin_core PkgConfig::ATSPI_GIO)
list(APPEND TAVRIN_BACKENDS tavrin_atspi)
