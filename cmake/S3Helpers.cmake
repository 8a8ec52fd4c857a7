# s3_library(<name> [LIBS <deps>...]): a static library from every source in the
# calling folder (not its subfolders), with the folder on the include path.
function(s3_library name)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()

# s3_test(<name> SOURCES <files>... [LIBS <deps>...] [MAIN plain|core|gui] [TIMEOUT <s>] [LABELS <l>...])
# One GoogleTest executable; each of its tests becomes a ctest test. MAIN picks
# the entry point: plain gtest, a QCoreApplication, or a QApplication (offscreen).
function(s3_test name)
    cmake_parse_arguments(ARG "" "MAIN;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_MAIN)
        set(ARG_MAIN plain)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
    if(ARG_MAIN STREQUAL "plain")
        target_link_libraries(${name} PRIVATE GTest::gtest_main)
    elseif(ARG_MAIN STREQUAL "core")
        target_link_libraries(${name} PRIVATE s3test_main_core)
    elseif(ARG_MAIN STREQUAL "gui")
        target_link_libraries(${name} PRIVATE s3test_main_gui)
    else()
        message(FATAL_ERROR "s3_test: MAIN must be plain, core or gui")
    endif()
    set(properties TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 30
        PROPERTIES ${properties})
endfunction()
