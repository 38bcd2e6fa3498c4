# The executable: start-up, the main window and the wiring of the parts.
add_library(vantrel_app OBJECT
  ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/app.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/page_controls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/find_bar.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_chooser.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/site_bar.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/download_bar.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/permission_bar.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/startup_hooks.cpp)
target_compile_definitions(vantrel_app PRIVATE VANTREL_PAGE_URL="${VANTREL_PAGE_URL}")
target_link_libraries(vantrel_app PUBLIC vantrel_shell vantrel_platform vantrel_webview vantrel_embedded
                      vantrel_bluetooth_bridge vantrel_ble vantrel_automation_socket vantrel_update vantrel_process vantrel_ndi vantrel_base
                      PkgConfig::GTK PkgConfig::GLIB Threads::Threads)
add_executable(vantrel)
set_target_properties(vantrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_link_libraries(vantrel PRIVATE vantrel_app)

# The window's own icon, carried in the executable (the installed theme icon is
# used by the desktop; this one also works from the build tree).
vantrel_embed(vantrel_app appIconPng ${PROJECT_SOURCE_DIR}/resources/icons/hicolor/256x256/apps/app.vantrel.Vantrel.png)

# The newer version the demo's update page offers (scripts/run.sh): the same
# program reporting another version. Its own version object comes first, so the
# one in vantrel_version is not linked. Built only when asked for.
set(VANTREL_DEMO_OFFERED_VERSION "1.9" CACHE STRING "Version of the demo's offered build (vantrel_offered)")
add_executable(vantrel_offered EXCLUDE_FROM_ALL ${CMAKE_CURRENT_SOURCE_DIR}/version.cpp)
set_target_properties(vantrel_offered PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_compile_definitions(vantrel_offered PRIVATE VANTREL_VERSION="${VANTREL_DEMO_OFFERED_VERSION}")
target_link_libraries(vantrel_offered PRIVATE vantrel_app)

# Desktop integration: executable, desktop file, metainfo, hicolor icons; the
# install component "app" is exactly what the Debian package ships.
include(GNUInstallDirs)
install(TARGETS vantrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/resources/app.vantrel.Vantrel.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/resources/app.vantrel.Vantrel.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons COMPONENT app)

# What Debian asks of a package beside the program: the manual page (made from
# --help), the changelog and the copyright, and lintian's overrides with reasons.
set(vantrelDocs ${PROJECT_BINARY_DIR}/package-docs)
configure_file(${PROJECT_SOURCE_DIR}/resources/debian/changelog.in ${vantrelDocs}/changelog @ONLY)
add_custom_command(
  OUTPUT ${vantrelDocs}/vantrel.1.gz ${vantrelDocs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:vantrel> -DOUTPUT=${vantrelDocs}/vantrel.1
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
  COMMAND gzip -9nf ${vantrelDocs}/vantrel.1
  COMMAND gzip -9nkf ${vantrelDocs}/changelog
  DEPENDS vantrel ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake ${vantrelDocs}/changelog
  VERBATIM)
add_custom_target(vantrel_package_docs ALL DEPENDS ${vantrelDocs}/vantrel.1.gz ${vantrelDocs}/changelog.gz)
install(FILES ${vantrelDocs}/vantrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT app)
install(FILES ${vantrelDocs}/changelog.gz ${PROJECT_SOURCE_DIR}/resources/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT app)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vantrel COMPONENT app)
