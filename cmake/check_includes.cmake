# Include check: every #include "pkg/..." or "services/..." of a package's
# files names a header of that package or of a package its CMake target depends
# on (directly, or through its dependencies' public links); a test file may also
# include pkg/testutil and the packages of the target's TEST_DEPS (a test file
# ends in _test.cpp, or _test.h for what test files share); nothing
# under pkg/ includes services/; and the layering rules of include_rules.cmake
# hold (a client package never includes an engine package).
#
#   cmake -DMANIFEST=<file> -DSOURCE_ROOT=<dir> -P check_includes.cmake
#
# MANIFEST is the file qm_write_include_manifest writes at configure time:
#   set(QM_PACKAGES <target>...)
#   set(QM_FOLDER_<target> <folder relative to SOURCE_ROOT>)
#   set(QM_LINKS_<target> <what the target links>)
#   set(QM_INTERFACE_LINKS_<target> <what it passes on; $<LINK_ONLY:x> is private>)
#   set(QM_TEST_LINKS_<target> <what only its test files link>)
# Exits non-zero after naming each offending file, include and missing dependency.
cmake_minimum_required(VERSION 3.25)

if(NOT MANIFEST OR NOT SOURCE_ROOT)
  message(FATAL_ERROR "usage: cmake -DMANIFEST=<file> -DSOURCE_ROOT=<dir> -P check_includes.cmake")
endif()
include("${MANIFEST}")
include("${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake")

foreach(target IN LISTS QM_PACKAGES)
  set(package_of_${QM_FOLDER_${target}} ${target})
endforeach()

# The packages a target's headers hand on to whoever links it: itself and,
# through public links only, theirs.
function(qm_public_closure target out)
  set(seen ${target})
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    foreach(link IN LISTS QM_INTERFACE_LINKS_${current})
      if(link IN_LIST QM_PACKAGES AND NOT link IN_LIST seen)
        list(APPEND seen ${link})
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The packages a list of links reaches: each linked package with its closure.
function(qm_reach links out)
  set(reach "")
  foreach(link IN LISTS links)
    if(link IN_LIST QM_PACKAGES)
      qm_public_closure(${link} closure)
      list(APPEND reach ${closure})
    endif()
  endforeach()
  set(${out} ${reach} PARENT_SCOPE)
endfunction()

set(violations 0)
foreach(target IN LISTS QM_PACKAGES)
  set(folder "${QM_FOLDER_${target}}")
  qm_reach("${QM_LINKS_${target}}" reach)
  set(allowed ${target} ${reach})
  qm_reach("${QM_TEST_LINKS_${target}}" test_reach)
  set(test_allowed ${allowed} ${test_reach})

  file(GLOB files LIST_DIRECTORIES false RELATIVE "${SOURCE_ROOT}"
       "${SOURCE_ROOT}/${folder}/*.h" "${SOURCE_ROOT}/${folder}/*.hpp"
       "${SOURCE_ROOT}/${folder}/*.inl" "${SOURCE_ROOT}/${folder}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${SOURCE_ROOT}/${file}" lines
         REGEX "^[ \t]*#[ \t]*include[ \t]*\"(pkg|services)/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      get_filename_component(header_folder "${header}" DIRECTORY)
      set(dep "${package_of_${header_folder}}")
      set(problem "")
      foreach(rule IN LISTS QM_LAYER_RULES)
        if(folder MATCHES "${QM_LAYER_FROM_${rule}}"
           AND header_folder MATCHES "${QM_LAYER_TO_${rule}}")
          set(problem "${QM_LAYER_WHY_${rule}}")
          break()
        endif()
      endforeach()
      if(NOT problem STREQUAL "")
      elseif(folder MATCHES "^pkg/" AND header MATCHES "^services/")
        set(problem "pkg/ must not include services/")
      elseif(dep STREQUAL "")
        set(problem "${header_folder} is no package folder")
      elseif(dep IN_LIST allowed)
      elseif(dep STREQUAL "qm_testutil" AND file MATCHES "_test\\.(cpp|h)$")
      elseif(dep IN_LIST test_allowed AND file MATCHES "_test\\.(cpp|h)$")
      else()
        set(problem "${target} does not depend on ${dep} (DEPS in ${folder}/CMakeLists.txt)")
      endif()
      if(NOT problem STREQUAL "")
        message(NOTICE "${file}: includes \"${header}\": ${problem}")
        math(EXPR violations "${violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "include check: ${violations} include(s) outside the declared dependencies")
endif()
message(STATUS "include check: every package includes only its dependencies")
