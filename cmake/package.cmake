# The Debian package (CPack's DEB generator): only what the install component
# "app" holds, that is the executable, the desktop file, the metainfo and the
# hicolor icons. Whatever else the tree installs (test helpers, simulated
# runtimes) stays out. scripts/package.sh builds it.
set(VANTREL_PACKAGE_MAINTAINER "Kelmoth <support@vantrel.app>" CACHE STRING "Maintainer field of the package")

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE vantrelArch
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT vantrelArch)
  set(vantrelArch amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};app;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME vantrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Kelmoth)
set(CPACK_PACKAGE_CONTACT "${VANTREL_PACKAGE_MAINTAINER}")
# The summary may not start with the package's own name (lintian).
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "product website in its own window, with Bluetooth LE and NDI video")
set(CPACK_PACKAGE_DESCRIPTION [[
Vantrel shows the product's website in an application window and gives the
page what a browser lacks: Bluetooth LE for camera gimbals through BlueZ,
NDI video from the local network, links opened in the default browser,
self-update, and an offline page that switches to the site as soon as it
answers.]])
set(CPACK_DEBIAN_FILE_NAME "vantrel_${PROJECT_VERSION}_${vantrelArch}.deb")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${vantrelArch})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantrel.app/")
# Depends: computed by dpkg-shlibdeps from the executable's shared libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without BlueZ the app starts and tells the page Bluetooth is unsupported.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bluez)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
