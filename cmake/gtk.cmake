# Extra generated sources of the GTK backend: the page side of the command
# bridge, embedded from its script file.
tavrin_embed(${CMAKE_BINARY_DIR}/generated/ipc_script.cpp tavrin::platform::gtk ipc_script
             ${CMAKE_SOURCE_DIR}/src/platform/gtk/ipc.js)
target_sources(tavrin_gtk PRIVATE ${CMAKE_BINARY_DIR}/generated/ipc_script.cpp)
# The tray: StatusNotifierItem through libayatana-appindicator3.
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
target_link_libraries(tavrin_gtk PUBLIC PkgConfig::APPINDICATOR)
