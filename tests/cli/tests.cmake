# brenvik-cli run as a process on the simulated device.
include(GoogleTest)

add_executable(test_cli ${CMAKE_CURRENT_LIST_DIR}/test_cli.cpp)
target_link_libraries(test_cli PRIVATE GTest::gtest_main Qt5::Core)
target_compile_definitions(test_cli PRIVATE BRENVIK_CLI_PATH="$<TARGET_FILE:brenvik-cli>")
add_dependencies(test_cli brenvik-cli)
# The option table, read without a process.
add_executable(test_cli_options ${CMAKE_CURRENT_LIST_DIR}/test_options.cpp)
target_link_libraries(test_cli_options PRIVATE brenvik_cli_lib GTest::gtest_main)
add_test(NAME cli_options COMMAND test_cli_options)
set_tests_properties(cli_options PROPERTIES LABELS cli)
# The measurement's steps and the hub path of --inspect on the fake backend.
add_executable(test_cli_runs ${CMAKE_CURRENT_LIST_DIR}/test_runs.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/test_keep_going.cpp
                             ${CMAKE_CURRENT_LIST_DIR}/test_usb_topology.cpp)
target_link_libraries(test_cli_runs PRIVATE brenvik_cli_lib brenvik_test_support GTest::gtest_main)
add_test(NAME cli_runs COMMAND test_cli_runs)
set_tests_properties(cli_runs PROPERTIES LABELS cli)

# One ctest test per case, so that they spread over ctest -j with the other tests. Cross-built,
# the list comes from ctest's run under the emulator, not from the build (wine takes seconds to
# start, more when it first makes its prefix).
if(CMAKE_CROSSCOMPILING)
    set(discovery DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endif()
gtest_discover_tests(test_cli TEST_PREFIX "cli." PROPERTIES LABELS cli TIMEOUT 60 ${discovery})

# The files as other programs read them: csv.DictReader, the chart's SVG and PNG.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
    if(BRENVIK_CHARTS_FOUND)
        set(charts charts)
    else()
        set(charts no-charts)
    endif()
    add_test(NAME cli_files COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_files.py
                                    ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brenvik-cli>
                                    ${charts})
    set_tests_properties(cli_files PROPERTIES LABELS cli TIMEOUT 120)
    add_test(NAME cli_long_runs
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/check_long_runs.py
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:brenvik-cli> ${charts})
    set_tests_properties(cli_long_runs PROPERTIES LABELS cli TIMEOUT 120)
endif()
