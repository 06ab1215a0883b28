# brenvik-devices: the console device list over the platform layer alone (no Qt), so that it also
# builds without Qt, as in the Windows cross-build. The top-level CMakeLists.txt includes this
# after add_subdirectory(platform); the guard makes a second include from cli/ a no-op.
include_guard(GLOBAL)

add_executable(brenvik-devices ${CMAKE_CURRENT_LIST_DIR}/brenvik_devices.cpp)
target_link_libraries(brenvik-devices PRIVATE brenvik_platform)
set_target_properties(brenvik-devices PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
install(TARGETS brenvik-devices RUNTIME DESTINATION bin COMPONENT pc)

# Cross-built, the tests run under CMAKE_CROSSCOMPILING_EMULATOR, which the shell lines name;
# Windows ends lines with CR LF. tests/windows/ has the Windows-only checks of brenvik-devices.exe.
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
    # One simulated device at high speed: its path, then bulk IN 0x81 and bulk OUT 0x01; exit 0
    # (the shell line says so, since a test with an output pattern passes on any exit status).
    add_test(NAME devices_simulated
        COMMAND sh -c "\"$@\" && echo 'brenvik-devices: exit status 0'" sh
                ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brenvik-devices>)
    set_tests_properties(devices_simulated PROPERTIES TIMEOUT 300
        ENVIRONMENT "BRENVIK_USB_BACKEND=simulated;BRENVIK_SIM_DEVICES=1;BRENVIK_SIM_TIMING=none"
        PASS_REGULAR_EXPRESSION
        "(^|\n)\\[0\\] \\\\\\\\\\?\\\\sim#vid_1209&pid_0001#0#\\{12345678-abcd-1234-abcd-fedcba987654\\}\r?\n    speed: high[^\n]*\n[^\n]*\n    pipe 0x81: bulk IN, max packet 512 bytes\r?\n    pipe 0x01: bulk OUT, max packet 512 bytes\r?\n(.*\n)?brenvik-devices: exit status 0")
    # A bad backend value is refused on standard error (standard output is left out) with exit
    # status 2.
    add_test(NAME devices_bad_backend
        COMMAND sh -c "\"$@\" 2>&1 >/dev/null; test $? -eq 2 && echo 'brenvik-devices: exit status 2'"
                sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brenvik-devices>)
    set_tests_properties(devices_bad_backend PROPERTIES TIMEOUT 300
        ENVIRONMENT "BRENVIK_USB_BACKEND=bogus"
        PASS_REGULAR_EXPRESSION
        "BRENVIK_USB_BACKEND: unknown value \"bogus\"(.*\n)?brenvik-devices: exit status 2")
endif()
