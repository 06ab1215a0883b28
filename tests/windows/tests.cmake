# The Windows programs as cross-built with mingw-w64, each test following its program by
# $<TARGET_FILE:...> wherever it is built; for the programs the build has (the Qt-free build has
# only brenvik-devices). The top-level CMakeLists.txt includes this after all targets, only when
# cross-compiling for Windows.
set(BRENVIK_WINDOWS_TESTS ${CMAKE_CURRENT_LIST_DIR})

# What each .exe holds, read with the toolchain's objdump and windres (no wine): check-exe.sh.
function(brenvik_windows_check_exe target)
    if(TARGET ${target})
        add_test(NAME windows.exe.${target}
                 COMMAND bash ${BRENVIK_WINDOWS_TESTS}/check-exe.sh ${CMAKE_OBJDUMP}
                         ${CMAKE_RC_COMPILER} $<TARGET_FILE:${target}> ${ARGN})
        set_tests_properties(windows.exe.${target} PROPERTIES LABELS windows
                             ENVIRONMENT "BRENVIK_EXPECTED_VERSION=${BRENVIK_VERSION}")
    endif()
endfunction()
brenvik_windows_check_exe(brenvik-devices usb-imports system-imports)
brenvik_windows_check_exe(Brenvik usb-imports system-imports resources)
brenvik_windows_check_exe(brenvik-cli usb-imports system-imports)

# The programs run under CMAKE_CROSSCOMPILING_EMULATOR (wine): run-exe.sh, one test per case. The
# runs of brenvik-devices on the simulated backend and with a refused one are its own tests
# (devices_simulated, devices_bad_backend), registered beside the target.
if(CMAKE_CROSSCOMPILING_EMULATOR)
    function(brenvik_windows_run_exe case target)
        if(TARGET ${target})
            add_test(NAME windows.wine.${case}
                     COMMAND bash ${BRENVIK_WINDOWS_TESTS}/run-exe.sh ${case}
                             ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>)
            # run-exe.sh bounds the run itself at 300 s.
            set_tests_properties(windows.wine.${case} PROPERTIES LABELS "windows;wine" TIMEOUT 360)
        endif()
    endfunction()
    brenvik_windows_run_exe(devices-native brenvik-devices)
    brenvik_windows_run_exe(driver-simulated brenvik_window_driver)
    brenvik_windows_run_exe(driver-native brenvik_window_driver)
    brenvik_windows_run_exe(cli-sweep brenvik-cli)
    brenvik_windows_run_exe(cli-console brenvik-cli)
    # Devices registered in a private copy of the prefix, so these may run beside the others,
    # which expect no device on the native backend.
    brenvik_windows_run_exe(devices-registered-one brenvik-devices)
    brenvik_windows_run_exe(devices-registered-two brenvik-devices)
    brenvik_windows_run_exe(cli-list-registered brenvik-cli)
    brenvik_windows_run_exe(cli-open-registered brenvik-cli)
endif()
