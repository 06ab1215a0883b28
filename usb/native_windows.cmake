target_sources(brenvik_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend_windows.cpp)
target_link_libraries(brenvik_platform PUBLIC setupapi winusb)
# windows.h would otherwise define min and max as macros, which breaks std::min and std::max.
target_compile_definitions(brenvik_platform PUBLIC NOMINMAX)
