# Unit tests of the libusb backend: its pure parts, and its calls on whatever USB devices the
# machine has (usually none). Included from tests/CMakeLists.txt; expects find_package(GTest) and
# enable_testing() to have run. Builds nothing when the build has no libusb backend.

if(TARGET PkgConfig::LIBUSB AND NOT WIN32)
    add_executable(test_libusb_backend ${CMAKE_CURRENT_LIST_DIR}/test_libusb_backend.cpp
                                       ${CMAKE_CURRENT_LIST_DIR}/test_libusb_probe.cpp)
    target_include_directories(test_libusb_backend PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(test_libusb_backend
        PRIVATE brenvik_backend_native GTest::gtest_main)
    add_test(NAME libusb_backend COMMAND test_libusb_backend)
else()
    message(STATUS "test_libusb_backend is not built: this build has no libusb backend")
endif()
