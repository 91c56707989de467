# qm_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...] [EXCLUDE <files>...]
#            [TEST_TIMEOUT <seconds>])
# One folder is one library target qm_<name>: every *.cpp of the folder but the
# *_test.cpp files. Each *_test.cpp is a GoogleTest binary qm_<name>_<file>,
# built only when that name matches qm_test_filter (when set; see QM_TEST_FILTER).
# TEST_DEPS: packages only the test files use (a test of how packages meet).
# EXCLUDE: sources of the folder kept out of the library (a program's main).
# TEST_TIMEOUT: each test's limit (120 s unless given); the limit catches a
# hang, so a package whose tests are long on the CPU by design gives room for
# a machine busy with other work.
function(qm_package name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_TEST_TIMEOUT)
    set(ARG_TEST_TIMEOUT 120)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM lib_sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  set(target qm_${name})
  set_property(GLOBAL APPEND PROPERTY QM_PACKAGES ${target})
  set_property(GLOBAL PROPERTY QM_TEST_DEPS_${target} "${ARG_TEST_DEPS}")
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  # One binary per test file, so one broken test file leaves the others buildable.
  foreach(test_src ${test_sources})
    get_filename_component(test_name ${test_src} NAME_WE)
    set(test_target qm_${name}_${test_name})
    if(qm_test_filter AND NOT test_target MATCHES "${qm_test_filter}")
      continue()
    endif()
    add_executable(${test_target} ${test_src})
    target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPS} qm_testutil
                          GTest::gtest_main GTest::gmock)
    target_compile_definitions(${test_target} PRIVATE QM_FIXTURES_DIR="${QM_FIXTURES_DIR}")
    target_sources(${test_target} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/test_private_home.cpp")
    if(QM_SANITIZE)
      target_sources(${test_target} PRIVATE "${CMAKE_SOURCE_DIR}/cmake/sanitizer_options.cpp")
    endif()
    gtest_discover_tests(${test_target} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${ARG_TEST_TIMEOUT})
  endforeach()
endfunction()

# Adds the include check to the tests (cmake/check_includes.cmake): each
# package's files include only the packages its target depends on. Call once,
# after every package is declared; the manifest it reads lists each package's
# folder and links as CMake has them.
function(qm_add_include_check)
  get_property(packages GLOBAL PROPERTY QM_PACKAGES)
  set(manifest "${CMAKE_BINARY_DIR}/qm_include_manifest.cmake")
  set(text "set(QM_PACKAGES ${packages})\n")
  foreach(target ${packages})
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${dir}")
    get_target_property(type ${target} TYPE)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(links ${interface_links})
    else()
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    foreach(var links interface_links)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    get_property(test_links GLOBAL PROPERTY QM_TEST_DEPS_${target})
    string(APPEND text "set(QM_FOLDER_${target} \"${folder}\")\n"
                       "set(QM_LINKS_${target} \"${links}\")\n"
                       "set(QM_INTERFACE_LINKS_${target} \"${interface_links}\")\n"
                       "set(QM_TEST_LINKS_${target} \"${test_links}\")\n")
  endforeach()
  file(CONFIGURE OUTPUT "${manifest}" CONTENT "${text}" @ONLY)
  add_test(NAME IncludeCheck
           COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DSOURCE_ROOT=${CMAKE_SOURCE_DIR}
                   -P "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake")
  add_test(NAME IncludeCheckCatchesViolations
           COMMAND ${CMAKE_COMMAND} -DCHECKER=${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
                   -P "${CMAKE_SOURCE_DIR}/cmake/check_includes_test.cmake")
endfunction()
