# Cross-builds for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix).
# The posix thread variant is named explicitly: std::thread and std::this_thread need it, and the
# unsuffixed names follow whichever variant update-alternatives picked.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DBRENVIK_WITH_QT=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRENVIK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRENVIK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRENVIK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRENVIK_MINGW_TRIPLET}-windres)

# ctest (and test discovery) run the cross-built programs under wine. Debian's wine64 package
# keeps its loader out of PATH.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(BRENVIK_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(BRENVIK_WINE64)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${BRENVIK_WINE64})
    endif()
endif()

# Headers and libraries come from the mingw-w64 tree only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${BRENVIK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A Qt built for this target (scripts/build-qt-mingw.sh prints its prefix). As a root, it is where
# find_package in ONLY mode may look, and where Qt's config files find each other. CMake reads
# this file more than once per run, hence the guard.
#   -DBRENVIK_QT_MINGW_PREFIX="$(scripts/build-qt-mingw.sh)"
set(BRENVIK_QT_MINGW_PREFIX "" CACHE PATH "Prefix of a Qt 5 built for ${BRENVIK_MINGW_TRIPLET}")
if(BRENVIK_QT_MINGW_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH "${BRENVIK_QT_MINGW_PREFIX}")
    if(NOT BRENVIK_QT_MINGW_PREFIX IN_LIST CMAKE_PREFIX_PATH)
        list(APPEND CMAKE_PREFIX_PATH "${BRENVIK_QT_MINGW_PREFIX}")
    endif()
endif()
