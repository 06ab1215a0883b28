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

# The libusb backend's overlapped transfers on a fake libusb (fake_libusb.h), which stands in for
# libusb itself: built from the sources they need, so that the real libusb is not linked.
if(TARGET PkgConfig::LIBUSB AND NOT WIN32)
    find_package(Threads REQUIRED)
    add_executable(test_queued_transfers
        ${CMAKE_CURRENT_LIST_DIR}/test_queued_transfers.cpp
        ${CMAKE_CURRENT_LIST_DIR}/fake_libusb.cpp
        ${PROJECT_SOURCE_DIR}/platform/libusb/queued_transfers.cpp
        ${PROJECT_SOURCE_DIR}/platform/libusb/support.cpp
        ${PROJECT_SOURCE_DIR}/platform/dispatcher.cpp
        ${PROJECT_SOURCE_DIR}/platform/events.cpp)
    target_include_directories(test_queued_transfers PRIVATE
        ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/platform ${PROJECT_SOURCE_DIR}/platform/libusb
        $<TARGET_PROPERTY:PkgConfig::LIBUSB,INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(test_queued_transfers PRIVATE brenvik_msos GTest::gtest_main Threads::Threads)
    add_test(NAME queued_transfers COMMAND test_queued_transfers)
endif()
