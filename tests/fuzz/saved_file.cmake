# The fuzz run of the saved-result reader (--from, --baseline). Included from tests/CMakeLists.txt;
# expects enable_testing() to have run. Like the descriptor parsers' run it builds its own
# sanitized binary with clang in a temporary directory; select with -L fuzz or leave out with
# -LE fuzz. Not in cross builds, where clang's libFuzzer and a host Qt mean nothing.
if(WIN32 OR CMAKE_CROSSCOMPILING)
    return()
endif()

# The same Qt Core as the build, for the clang build of the reader.
add_test(NAME saved_file_fuzz
         COMMAND ${CMAKE_COMMAND} -E env
                 "BRENVIK_FUZZ_QT_INCLUDES=$<JOIN:$<TARGET_PROPERTY:Qt5::Core,INTERFACE_INCLUDE_DIRECTORIES>,:>"
                 "BRENVIK_FUZZ_QT_LIBRARY=$<TARGET_FILE:Qt5::Core>"
                 bash ${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzz.sh 60 saved)
set_tests_properties(saved_file_fuzz PROPERTIES LABELS fuzz TIMEOUT 900)
