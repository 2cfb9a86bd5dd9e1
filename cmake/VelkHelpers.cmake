# Build helpers shared by every folder: warnings, dependencies that differ between the
# native and the mingw tree, and the test/fuzz target conventions.

include_guard(GLOBAL)

# scripts/test runs the dev, tsan and mingw trees in one CTest run; the prefix tells their
# tests apart ("tsan/StagedConfig.X").
set(VELK_TEST_PREFIX "" CACHE STRING "Prefix of every CTest test name of this tree")
# Cross-built tests run one at a time in one Wine session. Their lock is the one the Linux
# tests on the engine's control port hold too, since the Wine tunnel tests listen there.
set(VELK_WINE_LOCK port9191)

function(velk_use_ccache)
    find_program(VELK_CCACHE ccache)
    if(VELK_CCACHE)
        set(CMAKE_C_COMPILER_LAUNCHER ${VELK_CCACHE} PARENT_SCOPE)
        set(CMAKE_CXX_COMPILER_LAUNCHER ${VELK_CCACHE} PARENT_SCOPE)
    endif()
endfunction()

# Warnings are errors in every target we own.
function(velk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    if(WIN32)
        target_compile_definitions(${target} PRIVATE UNICODE _UNICODE _WIN32_WINNT=0x0A00
                                                     WIN32_LEAN_AND_MEAN NOMINMAX)
    endif()
endfunction()

# nlohmann-json is header only. The cross tree must never see the host's /usr/include, so
# it gets a build-tree folder that holds nothing but nlohmann/.
macro(velk_find_nlohmann_json)
    if(CMAKE_CROSSCOMPILING)
        set(_velk_nl_dir ${CMAKE_BINARY_DIR}/include-nlohmann)
        if(NOT EXISTS ${_velk_nl_dir}/nlohmann/json.hpp)
            file(COPY /usr/include/nlohmann DESTINATION ${_velk_nl_dir})
        endif()
        add_library(velk_nlohmann_json INTERFACE)
        target_include_directories(velk_nlohmann_json SYSTEM INTERFACE ${_velk_nl_dir})
        add_library(nlohmann_json::nlohmann_json ALIAS velk_nlohmann_json)
    else()
        find_package(nlohmann_json 3.10 REQUIRED)
    endif()
endmacro()

# GoogleTest: the Debian package natively, built from its sources for the cross tree.
macro(velk_find_gtest)
    include(GoogleTest)
    if(CMAKE_CROSSCOMPILING)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
        add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
        # The sources define the GTest:: aliases themselves.
    else()
        find_package(GTest REQUIRED)
    endif()
endmacro()

# velk_add_test(<name> SOURCES ... [LIBS ...] LABEL <label> [TIMEOUT s] [QT]
#               [RESOURCE_LOCK lock] [ENVIRONMENT VAR=value] [TEST_FILTER gtest-filter])
# One executable per area; every GoogleTest case becomes its own CTest test, discovered when
# CTest runs (never at build time, so the cross tree runs nothing under Wine while building).
function(velk_add_test name)
    cmake_parse_arguments(T "QT" "LABEL;TIMEOUT;TEST_FILTER" "SOURCES;LIBS;RESOURCE_LOCK;ENVIRONMENT"
                          ${ARGN})
    if(NOT T_LABEL)
        message(FATAL_ERROR "velk_add_test(${name}) needs a LABEL")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 60)
    endif()
    add_executable(${name} ${T_SOURCES})
    velk_warnings(${name})
    if(T_QT)
        set_target_properties(${name} PROPERTIES AUTOMOC ON)
        target_link_libraries(${name} PRIVATE velk_qt_test_main)
    else()
        target_link_libraries(${name} PRIVATE velk_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest)
    # gtest_discover_tests cannot carry list-valued properties (CMake 3.25), so every test
    # has one label and at most one lock. Cross-built tests run under Wine one at a time:
    # they are labelled "wine" and share one lock (VELK_WINE_LOCK), which covers any other.
    list(LENGTH T_RESOURCE_LOCK lock_count)
    if(lock_count GREATER 1)
        message(FATAL_ERROR "velk_add_test(${name}): one RESOURCE_LOCK at most")
    endif()
    if(CMAKE_CROSSCOMPILING)
        set(T_LABEL wine)
        set(T_RESOURCE_LOCK ${VELK_WINE_LOCK})
    endif()
    set(props LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
    if(T_RESOURCE_LOCK)
        list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    if(T_ENVIRONMENT)
        list(LENGTH T_ENVIRONMENT env_count)
        if(env_count GREATER 1)
            message(FATAL_ERROR "velk_add_test(${name}): one ENVIRONMENT entry at most")
        endif()
        list(APPEND props ENVIRONMENT ${T_ENVIRONMENT})
    endif()
    # TEST_FILTER keeps cases out of CTest that only run as another case's child process.
    if(T_TEST_FILTER)
        set(filter TEST_FILTER ${T_TEST_FILTER})
    endif()
    gtest_discover_tests(${name}
        ${filter}
        TEST_PREFIX "${VELK_TEST_PREFIX}"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES ${props})
endfunction()

# velk_add_fuzz_target(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
# With VELK_BUILD_FUZZ (clang) a libFuzzer binary; otherwise a replay driver that runs the
# committed corpus once, registered as a CTest test.
function(velk_add_fuzz_target name)
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    velk_warnings(${name})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    if(VELK_BUILD_FUZZ)
        target_link_options(${name} PRIVATE -fsanitize=fuzzer)
        # scripts/fuzz finds the committed seeds here.
        file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus "${F_CORPUS}")
    else()
        target_link_libraries(${name} PRIVATE velk_fuzz_replay_main)
        set(test ${VELK_TEST_PREFIX}FuzzReplay.${name})
        add_test(NAME ${test} COMMAND ${name} ${F_CORPUS})
        set_tests_properties(${test} PROPERTIES LABELS unit TIMEOUT 300)
        if(CMAKE_CROSSCOMPILING)
            # Under Wine like every cross-built test: one at a time in the Wine session.
            set_tests_properties(${test} PROPERTIES LABELS wine RESOURCE_LOCK ${VELK_WINE_LOCK})
        endif()
    endif()
endfunction()
