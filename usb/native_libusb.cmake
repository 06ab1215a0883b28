target_sources(brenvik_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend_native_none.cpp)
