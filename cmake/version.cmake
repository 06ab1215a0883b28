# Brenvik's version, worked out once, at configure time, for everything that shows it: included by
# the top-level CMakeLists.txt right after project(). It sets
#   BRENVIK_VERSION          PROJECT_VERSION, and in a git checkout "+g" and the commit's short
#                            hash: 0.3.0+g1a2b3c4 (also in the cache, for scripts reading
#                            CMakeCache.txt: tests/package/check-package.sh,
#                            scripts/package-windows.sh); plain 0.3.0 from a tarball, or when git
#                            is missing or cannot read the checkout
#   BRENVIK_VERSION_COMMIT   that short hash, or empty
#   BRENVIK_VERSION_NUMBERS  0,3,0,0: the numbers of a Windows version block
# and writes them into ${PROJECT_BINARY_DIR}/version/brenvik_version.h (BRENVIK_VERSION_INCLUDE_DIR)
# for the Windows resources.
#
# The commit is read when CMake configures, not at each build: after a new commit the version
# follows once CMake runs again (cmake -S . -B build, or any change to a CMakeLists.txt); a build
# without reconfiguring keeps the commit it was configured at. A tree with changes not committed
# gets the hash of the commit it started from.

set(BRENVIK_VERSION "${PROJECT_VERSION}")
set(BRENVIK_VERSION_COMMIT "")
set(version_note "not a git checkout")

find_package(Git QUIET)
if(GIT_EXECUTABLE AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
    # safe.directory: git refuses a checkout owned by another user (a CI container's mounted
    # tree, a root build of a user's clone). This build runs the tree's own CMake code already,
    # so trusting its git config for two read-only queries adds nothing; git before 2.35.2 ignores
    # the setting.
    set(git ${GIT_EXECUTABLE} -c safe.directory=* -C ${PROJECT_SOURCE_DIR})
    # GIT_DIR and GIT_WORK_TREE (set for a git hook that builds, say) would name another
    # repository than the tree's own.
    set(git ${CMAKE_COMMAND} -E env --unset=GIT_DIR --unset=GIT_WORK_TREE ${git})
    execute_process(COMMAND ${git} rev-parse --show-toplevel
                    RESULT_VARIABLE git_status OUTPUT_VARIABLE git_toplevel
                    ERROR_VARIABLE git_error OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_STRIP_TRAILING_WHITESPACE)
    if(git_status EQUAL 0)
        # Only a checkout of this very tree counts: where its .git is no repository (an empty
        # folder), git looks further up and may find another project's around it.
        get_filename_component(git_toplevel "${git_toplevel}" REALPATH)
        get_filename_component(source_dir "${PROJECT_SOURCE_DIR}" REALPATH)
        if(git_toplevel STREQUAL source_dir)
            execute_process(COMMAND ${git} rev-parse --verify --short=7 HEAD
                            RESULT_VARIABLE git_status OUTPUT_VARIABLE git_commit
                            ERROR_VARIABLE git_error OUTPUT_STRIP_TRAILING_WHITESPACE
                            ERROR_STRIP_TRAILING_WHITESPACE)
        else()
            set(git_status 1)
            set(git_error "${source_dir} is inside the repository ${git_toplevel}")
        endif()
    endif()
    if(git_status EQUAL 0 AND git_commit MATCHES "^[0-9a-f]+$")
        set(BRENVIK_VERSION_COMMIT "${git_commit}")
        set(BRENVIK_VERSION "${PROJECT_VERSION}+g${git_commit}")
        set(version_note "git commit ${git_commit}")
    else()
        set(version_note "git gave no commit")
        message(WARNING "Brenvik: ${PROJECT_SOURCE_DIR}/.git is there but git gave no commit "
                        "(${git_error}); the version is plain ${PROJECT_VERSION}")
    endif()
elseif(EXISTS "${PROJECT_SOURCE_DIR}/.git")
    set(version_note "git is not installed")
endif()
message(STATUS "Brenvik version ${BRENVIK_VERSION} (${version_note})")

set(BRENVIK_VERSION "${BRENVIK_VERSION}" CACHE INTERNAL
    "Brenvik's version (cmake/version.cmake), worked out at each configure")
set(BRENVIK_VERSION_NUMBERS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(BRENVIK_VERSION_INCLUDE_DIR "${PROJECT_BINARY_DIR}/version")
# Rewritten only when the version changes, so that an unchanged version rebuilds nothing.
configure_file("${CMAKE_CURRENT_LIST_DIR}/brenvik_version.h.in"
               "${BRENVIK_VERSION_INCLUDE_DIR}/brenvik_version.h" @ONLY)
unset(version_note)
unset(git)
unset(git_status)
unset(git_toplevel)
unset(git_commit)
unset(git_error)
unset(source_dir)
