target_sources(brenvik_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend_windows.cpp)
target_link_libraries(brenvik_platform PUBLIC setupapi winusb)
