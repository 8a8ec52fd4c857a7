# s3_layer(<target> SOURCES <files>... [LINKS <targets>...])
# The static library of one folder under src/. Sources include each other as
# "<folder>/<File>.h". A layer's headers are reachable by the layer itself and
# by whatever links it, and by nothing else: each layer publishes an include
# root of its own that holds just a link to its folder, so including a layer
# that a target does not link fails to compile.
function(s3_layer name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(root ${PROJECT_BINARY_DIR}/layers/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
endfunction()

# s3_test(<name> SOURCES <files>... [LIBS <deps>...] [MAIN plain|core|gui] [TIMEOUT <s>] [LABELS <l>...]
#         [ONE_PROCESS])
# One GoogleTest executable; each of its tests becomes a ctest test. MAIN picks
# the entry point: plain gtest, a QCoreApplication, or a QApplication (offscreen).
# ONE_PROCESS makes the whole executable one ctest test instead, so that its
# tests share what a suite starts once (a server that is slow to start).
function(s3_test name)
    cmake_parse_arguments(ARG "ONE_PROCESS" "MAIN;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
    if(ARG_ONE_PROCESS)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES ${properties})
    else()
        gtest_discover_tests(${name}
            DISCOVERY_MODE PRE_TEST
            DISCOVERY_TIMEOUT 30
            PROPERTIES ${properties})
    endif()
endfunction()
