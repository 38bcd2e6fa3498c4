# The portable core alone, compiled for Windows (the "windows-core" preset): a check
# that nothing in it reaches past the platform seam, and its unit tests, which CTest
# runs under Wine (tests/windows).
# Left out: url.cpp (GLib's GUri) and text.cpp (GLib's Unicode tables), reachability
# and the update's download (the platform layer's HTTP client), the update's install
# and package-manager rule (Linux), the BlueZ backend and the simulated adapter;
# the README says what a Windows build would use instead.

# nlohmann/json is header-only: the host's copy, through a folder that holds only
# it (the host's /usr/include would shadow the Windows C library's headers).
find_path(VANTREL_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-headers)
file(CREATE_LINK ${VANTREL_NLOHMANN_DIR}/nlohmann ${CMAKE_BINARY_DIR}/host-headers/nlohmann SYMBOLIC)

file(GLOB bridge_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/bluetooth*/*.cpp)
add_library(vantrel_portable_core STATIC
  src/base/json.cpp src/base/log.cpp src/base/rate_limit.cpp src/base/ids.cpp src/base/files_windows.cpp
  src/base/thread_shelf.cpp
  src/base/thread_name.cpp src/base/thread_name_windows.cpp
  ${bridge_sources}
  src/main/page_bridge.cpp src/main/placement.cpp src/main/shortcuts.cpp src/main/command_line.cpp src/main/page_url.cpp
  src/main/version.cpp src/update/version.cpp src/update/manifest.cpp src/update/progress.cpp)
target_include_directories(vantrel_portable_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_include_directories(vantrel_portable_core SYSTEM PUBLIC ${CMAKE_BINARY_DIR}/host-headers)
target_compile_definitions(vantrel_portable_core PUBLIC WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
set_source_files_properties(src/main/version.cpp PROPERTIES COMPILE_DEFINITIONS VANTREL_VERSION="${PROJECT_VERSION}")

if(VANTREL_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
