# The NDI runtime loader, worker, source finder and receiver: plain C++ over the
# runtime's C entry points; library.cpp is the one file that calls dlopen.
add_library(vantrel_ndi STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/loader.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/library.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flags.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/worker.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/finder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/receiver.cpp)
target_include_directories(vantrel_ndi PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantrel_ndi PUBLIC vantrel_base vantrel_ndi_frames Threads::Threads PRIVATE ${CMAKE_DL_LIBS})
# The runtime's second fixed place: this build's multiarch library folder.
if(CMAKE_LIBRARY_ARCHITECTURE)
  target_compile_definitions(vantrel_ndi PRIVATE
    VANTREL_MULTIARCH_LIBDIR="/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
