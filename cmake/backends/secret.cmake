# Keyring backend: the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
file(GLOB TAVRIN_SECRET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/secret/*.cpp)
add_library(tavrin_secret STATIC ${TAVRIN_SECRET_SOURCES})
target_link_libraries(tavrin_secret PUBLIC tavrin_core PkgConfig::LIBSECRET)
list(APPEND TAVRIN_BACKENDS tavrin_secret)
