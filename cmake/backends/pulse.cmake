# Audio input on PulseAudio.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
file(GLOB TAVRIN_PULSE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/pulse/*.cpp)
add_library(tavrin_pulse STATIC ${TAVRIN_PULSE_SOURCES})
target_link_libraries(tavrin_pulse PUBLIC tavrin_core PkgConfig::PULSE)
list(APPEND TAVRIN_BACKENDS tavrin_pulse)
