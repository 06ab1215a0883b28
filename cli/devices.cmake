# brenvik-devices: the console device list over the platform layer alone (no Qt), so that it also
# builds without Qt, as in the Windows cross-build. The top-level CMakeLists.txt includes this
# after add_subdirectory(platform); the guard makes a second include from cli/ a no-op.
include_guard(GLOBAL)

add_executable(brenvik-devices ${CMAKE_CURRENT_LIST_DIR}/brenvik_devices.cpp)
target_link_libraries(brenvik-devices PRIVATE brenvik_platform)
set_target_properties(brenvik-devices PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
install(TARGETS brenvik-devices RUNTIME DESTINATION bin COMPONENT pc)

if(MINGW)
    # A static runtime leaves only system DLLs to import, so the bare .exe runs anywhere.
    target_link_options(brenvik-devices PRIVATE -static -static-libgcc -static-libstdc++)
endif()
if(WIN32 AND CMAKE_CROSSCOMPILING)
    # The window's icon and version block, so that the cross-build's CI can check them here.
    target_sources(brenvik-devices PRIVATE ${PROJECT_SOURCE_DIR}/app/brenvik.rc)
endif()

if(NOT CMAKE_CROSSCOMPILING)
    # One simulated device at high speed: its path, then bulk IN 0x81 and bulk OUT 0x01.
    add_test(NAME devices_simulated COMMAND brenvik-devices)
    set_tests_properties(devices_simulated PROPERTIES
        ENVIRONMENT "BRENVIK_USB_BACKEND=simulated;BRENVIK_SIM_DEVICES=1;BRENVIK_SIM_TIMING=none"
        PASS_REGULAR_EXPRESSION
        "\\[0\\] [^\n]*sim#vid_1209&pid_0001#0#[^\n]*\n    speed: high[^\n]*\n[^\n]*\n    pipe 0x81: bulk IN, max packet 512 bytes\n    pipe 0x01: bulk OUT, max packet 512 bytes\n")
    # A bad backend value is refused with exit status 2.
    add_test(NAME devices_bad_backend
        COMMAND sh -c "\"$0\"; test $? -eq 2" $<TARGET_FILE:brenvik-devices>)
    set_tests_properties(devices_bad_backend PROPERTIES ENVIRONMENT "BRENVIK_USB_BACKEND=bogus")
endif()
