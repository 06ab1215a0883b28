# MS OS descriptor parsers, their unit tests and their fuzz run. Included from
# tests/CMakeLists.txt; expects find_package(GTest) and enable_testing() to have run.

add_library(brenvik_msos STATIC ${PROJECT_SOURCE_DIR}/usb/msos_descriptors.cpp)
target_include_directories(brenvik_msos PUBLIC ${PROJECT_SOURCE_DIR}/usb)
target_compile_features(brenvik_msos PUBLIC cxx_std_17)

add_executable(test_msos_descriptors ${PROJECT_SOURCE_DIR}/tests/test_msos_descriptors.cpp)
target_include_directories(test_msos_descriptors PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(test_msos_descriptors PRIVATE brenvik_msos GTest::gtest_main)

if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(brenvik_msos PRIVATE -Wall -Wextra)
    target_compile_options(test_msos_descriptors PRIVATE -Wall -Wextra)
endif()

add_test(NAME msos_descriptors COMMAND test_msos_descriptors)

# Builds its own sanitized binary with clang in a temporary directory; select with -L fuzz or
# leave out with -LE fuzz.
add_test(NAME msos_fuzz COMMAND bash ${PROJECT_SOURCE_DIR}/tests/fuzz/run-fuzz.sh 60)
set_tests_properties(msos_fuzz PROPERTIES LABELS fuzz TIMEOUT 900)
