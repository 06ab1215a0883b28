# The native backend outside Windows: libusb-1.0, found with pkg-config. Without libusb the build
# falls back to a native backend that never sees a device, unless BRENVIK_REQUIRE_LIBUSB is on.
option(BRENVIK_REQUIRE_LIBUSB "Fail the configuration when libusb-1.0 is not found" OFF)

if(BRENVIK_REQUIRE_LIBUSB)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET GLOBAL libusb-1.0)
else()
    find_package(PkgConfig)
    if(PKG_CONFIG_FOUND)
        pkg_check_modules(LIBUSB IMPORTED_TARGET GLOBAL libusb-1.0)
    endif()
endif()

if(LIBUSB_FOUND)
    message(STATUS "Native USB backend: libusb-1.0 ${LIBUSB_VERSION}")
    # GLOBAL above lets the static library's link dependency and the tests reach the target.
    target_sources(brenvik_platform PRIVATE
        ${CMAKE_CURRENT_LIST_DIR}/backend_libusb.cpp
        ${CMAKE_CURRENT_LIST_DIR}/libusb_support.cpp
        ${CMAKE_CURRENT_LIST_DIR}/msos_descriptors.cpp
    )
    target_link_libraries(brenvik_platform PRIVATE PkgConfig::LIBUSB)
else()
    message(WARNING "libusb-1.0 was not found with pkg-config (Debian: libusb-1.0-0-dev and "
                    "pkg-config; macOS: brew install libusb pkg-config): the native USB backend "
                    "of this build sees no devices.")
    target_sources(brenvik_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/backend_native_none.cpp)
endif()
