# Runs check_includes.cmake on a small fixture tree and fails unless it names
# exactly the planted violations, then passes once they are removed.
#
#   cmake -DCHECKER=<check_includes.cmake> [-DWORK_DIR=<scratch dir>] -P check_includes_test.cmake
# Without WORK_DIR the scratch folder is a new one in the temporary folder,
# removed at the end: the build folder need not be the tester's to write.
cmake_minimum_required(VERSION 3.25)

if(NOT WORK_DIR)
  set(tmp "$ENV{TMPDIR}")
  if(NOT tmp)
    set(tmp "/tmp")
  endif()
  string(RANDOM LENGTH 12 suffix)
  set(WORK_DIR "${tmp}/qm-include-check-${suffix}")
  set(remove_work_dir ON)
endif()
function(fail text)
  if(remove_work_dir)
    file(REMOVE_RECURSE "${WORK_DIR}")
  endif()
  message(FATAL_ERROR "${text}")
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(root "${WORK_DIR}/tree")

# qm_c reaches qm_a through qm_b's public link; qm_e links qm_a privately, so
# qm_d (which links qm_e) does not. The two real folders carry the layering
# rule of include_rules.cmake: the client links the engine, yet may not include it.
file(WRITE "${WORK_DIR}/manifest.cmake" [=[
set(QM_PACKAGES qm_a qm_b qm_c qm_d qm_e qm_p qm_s qm_testutil qm_identityclient qm_mulligan)
set(QM_FOLDER_qm_a "pkg/a")
set(QM_FOLDER_qm_b "pkg/b")
set(QM_FOLDER_qm_c "pkg/c")
set(QM_FOLDER_qm_d "pkg/d")
set(QM_FOLDER_qm_e "pkg/e")
set(QM_FOLDER_qm_p "pkg/p")
set(QM_FOLDER_qm_s "services/s")
set(QM_FOLDER_qm_testutil "pkg/testutil")
set(QM_FOLDER_qm_identityclient "services/daemon/internal/identityclient")
set(QM_FOLDER_qm_mulligan "services/daemon/internal/mulligan")
set(QM_LINKS_qm_b "qm_a;fmt::fmt")
set(QM_INTERFACE_LINKS_qm_b "qm_a;fmt::fmt")
set(QM_LINKS_qm_c "qm_b")
set(QM_INTERFACE_LINKS_qm_c "qm_b")
set(QM_LINKS_qm_d "qm_e")
set(QM_INTERFACE_LINKS_qm_d "qm_e")
set(QM_TEST_LINKS_qm_d "qm_a")
set(QM_LINKS_qm_e "qm_a")
set(QM_INTERFACE_LINKS_qm_e "$<LINK_ONLY:qm_a>")
set(QM_LINKS_qm_p "qm_s")
set(QM_INTERFACE_LINKS_qm_p "qm_s")
set(QM_LINKS_qm_s "qm_a")
set(QM_INTERFACE_LINKS_qm_s "qm_a")
set(QM_LINKS_qm_identityclient "qm_a;qm_mulligan")
set(QM_INTERFACE_LINKS_qm_identityclient "qm_a;qm_mulligan")
set(QM_LINKS_qm_mulligan "qm_a")
set(QM_INTERFACE_LINKS_qm_mulligan "qm_a")
]=])

# Each row: file | its lines (\n between them). Rows marked "bad" hold one violation.
set(good_files
    "pkg/a/a.h|#pragma once\n#include <string>"
    "pkg/a/a.cpp|#include \"pkg/a/a.h\""
    "pkg/b/b.h|#include \"pkg/a/a.h\"\n#include \"gtest/gtest.h\""
    "pkg/b/b_test.cpp|#include \"pkg/b/b.h\"\n#include \"pkg/testutil/t.h\""
    "pkg/c/c.h|#include \"pkg/a/a.h\"  // through qm_b"
    "pkg/d/d_test.cpp|#include \"pkg/a/a.h\"  // a test-only dependency"
    "pkg/e/e.cpp|#include \"pkg/a/a.h\""
    "pkg/testutil/t.h|#pragma once"
    "services/s/s.h|#include \"pkg/a/a.h\""
    "services/daemon/internal/identityclient/client.h|#include \"pkg/a/a.h\""
    "services/daemon/internal/mulligan/deck.h|#include \"pkg/a/a.h\"")
set(bad_files
    "pkg/b/b.cpp|#include \"pkg/testutil/t.h\""
    "pkg/d/d.cpp|#include \"pkg/e/e.h\"\n#include \"pkg/a/a.h\""
    "pkg/p/p.cpp|#include \"services/s/s.h\""
    "services/s/s.cpp|#include \"services/x/y.h\"\n  #  include \"pkg/c/c.h\"  // spaced"
    "services/daemon/internal/identityclient/client.cpp|#include \"services/daemon/internal/mulligan/deck.h\"")
set(want_lines
    "pkg/b/b.cpp: includes \"pkg/testutil/t.h\": qm_b does not depend on qm_testutil (DEPS in pkg/b/CMakeLists.txt)"
    "pkg/d/d.cpp: includes \"pkg/a/a.h\": qm_d does not depend on qm_a (DEPS in pkg/d/CMakeLists.txt)"
    "pkg/p/p.cpp: includes \"services/s/s.h\": pkg/ must not include services/"
    "services/s/s.cpp: includes \"services/x/y.h\": services/x is no package folder"
    "services/s/s.cpp: includes \"pkg/c/c.h\": qm_s does not depend on qm_c (DEPS in services/s/CMakeLists.txt)"
    "services/daemon/internal/identityclient/client.cpp: includes \"services/daemon/internal/mulligan/deck.h\": a client package never includes an engine package")

function(write_rows)
  foreach(row IN LISTS ARGN)
    string(FIND "${row}" "|" bar)
    string(SUBSTRING "${row}" 0 ${bar} path)
    math(EXPR start "${bar} + 1")
    string(SUBSTRING "${row}" ${start} -1 content)
    file(WRITE "${root}/${path}" "${content}\n")
  endforeach()
endfunction()

function(run_checker out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -DMANIFEST=${WORK_DIR}/manifest.cmake
                          -DSOURCE_ROOT=${root} -P ${CHECKER}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

write_rows(${good_files} ${bad_files})
run_checker(rc text)
if(rc EQUAL 0)
  fail("the checker passed a tree with violations:\n${text}")
endif()
string(REGEX MATCHALL "[^\n]*: includes [^\n]*" got_lines "${text}")
if(NOT got_lines STREQUAL want_lines)
  string(REPLACE ";" "\n" got "${got_lines}")
  string(REPLACE ";" "\n" want "${want_lines}")
  fail("the checker named\n${got}\ninstead of\n${want}")
endif()

foreach(row IN LISTS bad_files)
  string(REGEX REPLACE "\\|.*" "" path "${row}")
  file(REMOVE "${root}/${path}")
endforeach()
run_checker(rc text)
if(NOT rc EQUAL 0)
  fail("the checker failed a clean tree:\n${text}")
endif()

if(remove_work_dir)
  file(REMOVE_RECURSE "${WORK_DIR}")
endif()
