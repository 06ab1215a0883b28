# Unit tests and the fuzz run of the MS OS descriptor parsers. Included from tests/CMakeLists.txt;
# expects find_package(GTest) and enable_testing() to have run.

add_executable(test_msos_descriptors ${CMAKE_CURRENT_LIST_DIR}/test_msos_descriptors.cpp)
target_include_directories(test_msos_descriptors PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(test_msos_descriptors PRIVATE brenvik_msos GTest::gtest_main)

add_test(NAME msos_descriptors COMMAND test_msos_descriptors)

# Builds its own sanitized binary with clang in a temporary directory; select with -L fuzz or
# leave out with -LE fuzz.
add_test(NAME msos_fuzz COMMAND bash ${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzz.sh 60)
set_tests_properties(msos_fuzz PROPERTIES LABELS fuzz TIMEOUT 900)
