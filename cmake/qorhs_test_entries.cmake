# CTest entries of one GoogleTest executable, made when CTest reads the test
# folder (cmake/qorhs.cmake includes a call of qorhs_test_entries per test
# executable through the folder's TEST_INCLUDE_FILES).
#
# The executable lists its cases once per build (kept in <exe>.cases); then:
# - unit executables run their cases in shared processes: consecutive cases,
#   whole suites together where they fit, make one entry of about
#   QORHS_TEST_SHARD_CASES cases, named <prefix>shardNN-of-MM.<first suite>;
# - a case that needs a process of its own (a death test, or one the folder
#   names with ALONE) keeps an entry of its own, <prefix><Suite>.<Case>, as
#   do all cases of peer and slow executables (they start servers and
#   programs of their own, and each is long enough that a start costs little);
# - with QORHS_CTEST_PER_CASE=1 in the environment of CTest every case has an
#   entry of its own, so `QORHS_CTEST_PER_CASE=1 ctest -R 'core\.ListTest\.'`
#   runs those cases one by one.
# With QORHS_TEST_SHUFFLE=1 the shared processes run their cases in a random order (the
# seed is printed first), so a case that leaves state behind for the next
# fails. Every entry writes GoogleTest's XML report into <build>/test-results/,
# where scripts/test.sh counts the cases run.

# CTest reads this file without a project's policies; the functions below keep
# these.
cmake_policy(VERSION 3.20)

# Turns a GoogleTest filter pattern (* and ?) into a regular expression.
function(qorhs_test_glob_regex out glob)
  string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" re "${glob}")
  string(REPLACE "*" ".*" re "${re}")
  string(REPLACE "?" "." re "${re}")
  set(${out} "^${re}$" PARENT_SCOPE)
endfunction()

# qorhs_test_entries(EXE path PREFIX text LABEL label TIMEOUT seconds
#                    WORKDIR dir RESULTS dir [ALONE pattern...])
# CTest's environment sets QORHS_TEST_SHUFFLE=1 (shuffled shared processes),
# QORHS_TEST_SHARD_CASES (cases per shared process, 30 by default) and
# QORHS_CTEST_PER_CASE=1 (every case on its own).
function(qorhs_test_entries)
  cmake_parse_arguments(Q "" "EXE;PREFIX;LABEL;TIMEOUT;WORKDIR;RESULTS" "ALONE" ${ARGN})
  set(Q_SHARD_CASES 30)
  if("$ENV{QORHS_TEST_SHARD_CASES}" MATCHES "^[1-9][0-9]*$")
    set(Q_SHARD_CASES "$ENV{QORHS_TEST_SHARD_CASES}")
  endif()
  set(Q_SHUFFLE OFF)
  if("$ENV{QORHS_TEST_SHUFFLE}")
    set(Q_SHUFFLE ON)
  endif()
  if(NOT EXISTS "${Q_EXE}")
    # Not built (a partial build): a failing entry says so instead of the
    # cases silently missing.
    add_test("${Q_PREFIX}NOT_BUILT" "${Q_EXE}")
    set_tests_properties("${Q_PREFIX}NOT_BUILT" PROPERTIES LABELS "${Q_LABEL}")
    return()
  endif()
  set(list_file "${Q_EXE}.cases")
  if(NOT EXISTS "${list_file}" OR "${Q_EXE}" IS_NEWER_THAN "${list_file}")
    execute_process(COMMAND "${Q_EXE}" --gtest_list_tests
                    WORKING_DIRECTORY "${Q_WORKDIR}" TIMEOUT 120
                    RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
    if(NOT rc EQUAL 0)
      add_test("${Q_PREFIX}LISTING_FAILED" "${Q_EXE}" --gtest_list_tests)
      set_tests_properties("${Q_PREFIX}LISTING_FAILED" PROPERTIES LABELS "${Q_LABEL}")
      return()
    endif()
    # Parameter comments ("  # GetParam() = ...") may hold any character.
    string(REGEX REPLACE "  #[^\n]*" "" listing "${listing}")
    string(REPLACE ";" "" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    set(cases)
    set(suite)
    foreach(line IN LISTS lines)
      if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
        set(suite "${CMAKE_MATCH_1}")
      elseif(suite AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
        set(name "${CMAKE_MATCH_1}")
        if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT name MATCHES "^DISABLED_")
          list(APPEND cases "${suite}.${name}")
        endif()
      endif()
    endforeach()
    string(REPLACE ";" "\n" text "${cases}")
    file(WRITE "${list_file}" "${text}\n")
  endif()
  file(STRINGS "${list_file}" cases)

  set(alone_res "^(.*/)?[A-Za-z0-9_]*DeathTest(/.*)?\\..*$")
  foreach(glob IN LISTS Q_ALONE)
    qorhs_test_glob_regex(re "${glob}")
    list(APPEND alone_res "${re}")
  endforeach()
  set(per_case OFF)
  if(NOT Q_LABEL STREQUAL "unit" OR "$ENV{QORHS_CTEST_PER_CASE}")
    set(per_case ON)
  endif()
  set(common --gtest_color=no)
  if(Q_SHUFFLE)
    list(APPEND common --gtest_shuffle)
  endif()

  # Cases on their own, and the rest in order.
  set(shared)
  foreach(case IN LISTS cases)
    set(own ${per_case})
    foreach(re IN LISTS alone_res)
      if(case MATCHES "${re}")
        set(own ON)
      endif()
    endforeach()
    if(own)
      set(entry "${Q_PREFIX}${case}")
      string(REPLACE "/" "_" report "${entry}")
      add_test("${entry}" "${Q_EXE}" "--gtest_filter=${case}" --gtest_color=no
               "--gtest_output=xml:${Q_RESULTS}/${report}.xml")
      # Without timings from an earlier run CTest starts the costliest first:
      # a peer or slow case costs about as much as a shard.
      if(Q_LABEL STREQUAL "unit")
        set(cost 5)
      else()
        set(cost "${Q_SHARD_CASES}")
      endif()
      set_tests_properties("${entry}" PROPERTIES LABELS "${Q_LABEL}" TIMEOUT "${Q_TIMEOUT}"
                           WORKING_DIRECTORY "${Q_WORKDIR}" COST "${cost}")
    else()
      list(APPEND shared "${case}")
    endif()
  endforeach()
  list(LENGTH shared count)
  if(count EQUAL 0)
    return()
  endif()

  # Consecutive cases in shards of about SHARD_CASES; a shard ends at a suite
  # boundary unless its suite alone would make it twice as long.
  math(EXPR shard_count "(${count} + ${Q_SHARD_CASES} - 1) / ${Q_SHARD_CASES}")
  math(EXPR target "(${count} + ${shard_count} - 1) / ${shard_count}")
  set(shards)
  set(current)
  set(in_current 0)
  set(prev_suite)
  set(index 0)
  foreach(case IN LISTS shared)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    if(in_current GREATER_EQUAL target AND NOT suite STREQUAL prev_suite)
      set(cut ON)
    else()
      math(EXPR twice "${target} * 2")
      if(in_current GREATER_EQUAL twice)
        set(cut ON)
      else()
        set(cut OFF)
      endif()
    endif()
    if(cut)
      set(shard_${index} ${current})
      math(EXPR index "${index} + 1")
      set(current)
      set(in_current 0)
    endif()
    list(APPEND current "${case}")
    math(EXPR in_current "${in_current} + 1")
    set(prev_suite "${suite}")
  endforeach()
  set(shard_${index} ${current})
  math(EXPR last "${index}")
  math(EXPR total "${index} + 1")

  # Cases per suite among the shared ones, and the suites of the cases that
  # run on their own.
  foreach(case IN LISTS shared)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if(NOT DEFINED all_${key})
      set(all_${key} 0)
    endif()
    math(EXPR all_${key} "${all_${key}} + 1")
  endforeach()
  set(own_cases)
  foreach(case IN LISTS cases)
    if(NOT case IN_LIST shared)
      list(APPEND own_cases "${case}")
    endif()
  endforeach()

  foreach(i RANGE ${last})
    # The filter names whole suites where the shard holds all their shared
    # cases, and single cases otherwise.
    set(suites)
    foreach(case IN LISTS shard_${i})
      string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
      string(MAKE_C_IDENTIFIER "${suite}" key)
      if(NOT DEFINED seen_${i}_${key})
        list(APPEND suites "${suite}")
        set(seen_${i}_${key} 1)
      endif()
      list(APPEND in_${i}_${key} "${case}")
    endforeach()
    set(filter)
    foreach(suite IN LISTS suites)
      string(MAKE_C_IDENTIFIER "${suite}" key)
      list(LENGTH in_${i}_${key} here)
      if(here EQUAL all_${key})
        list(APPEND filter "${suite}.*")
      else()
        list(APPEND filter ${in_${i}_${key}})
      endif()
    endforeach()
    # Cases of those suites that run on their own stay out.
    set(negative)
    foreach(case IN LISTS own_cases)
      string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
      if(suite IN_LIST suites)
        list(APPEND negative "${case}")
      endif()
    endforeach()
    string(REPLACE ";" ":" text "${filter}")
    if(negative)
      string(REPLACE ";" ":" neg "${negative}")
      string(APPEND text "-${neg}")
    endif()
    math(EXPR n "${i} + 1")
    if(n LESS 10 AND total GREATER_EQUAL 10)
      set(n "0${n}")
    endif()
    list(GET shard_${i} 0 first)
    string(REGEX REPLACE "\\.[^.]*$" "" first "${first}")
    string(REPLACE "/" "_" first "${first}")
    set(entry "${Q_PREFIX}shard${n}-of-${total}.${first}")
    add_test("${entry}" "${Q_EXE}" "--gtest_filter=${text}" ${common}
             "--gtest_output=xml:${Q_RESULTS}/${entry}.xml")
    # A shard may run as long as its cases would one after another, within
    # three times a single case's limit.
    math(EXPR limit "${Q_TIMEOUT} * 3")
    list(LENGTH shard_${i} size)
    set_tests_properties("${entry}" PROPERTIES LABELS "${Q_LABEL}" TIMEOUT "${limit}"
                         WORKING_DIRECTORY "${Q_WORKDIR}" COST "${size}")
  endforeach()
endfunction()
