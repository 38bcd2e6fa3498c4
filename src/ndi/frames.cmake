# Frame scaling and JPEG strips: plain C++ over libjpeg-turbo (TurboJPEG) and OpenSSL.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
add_library(vantrel_ndi_frames STATIC
            ${CMAKE_CURRENT_SOURCE_DIR}/jpeg.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/scaler.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/strip_encoder.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/task_pool.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/base64.cpp)
target_include_directories(vantrel_ndi_frames PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantrel_ndi_frames PUBLIC vantrel_base Threads::Threads
                      PRIVATE PkgConfig::TURBOJPEG OpenSSL::Crypto)
