# Extra generated sources of the GTK backend: the page side of the command
# bridge, embedded from its script file.
tavrin_embed(${CMAKE_BINARY_DIR}/generated/ipc_script.cpp tavrin::platform::gtk ipc_script
             ${CMAKE_SOURCE_DIR}/src/platform/gtk/ipc.js)
target_sources(tavrin_gtk PRIVATE ${CMAKE_BINARY_DIR}/generated/ipc_script.cpp)
# The tray: the StatusNotifierItem's menu over com.canonical.dbusmenu.
pkg_check_modules(DBUSMENU REQUIRED IMPORTED_TARGET dbusmenu-glib-0.4)
target_link_libraries(tavrin_gtk PUBLIC PkgConfig::DBUSMENU)
