# Frame scaling and JPEG strips: plain C++ over libjpeg-turbo and OpenSSL.
add_library(vantrel_ndi_frames STATIC ${CMAKE_CURRENT_SOURCE_DIR}/jpeg.cpp)
target_include_directories(vantrel_ndi_frames PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vantrel_ndi_frames PUBLIC vantrel_base)
