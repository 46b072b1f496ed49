# Shared build helpers.
#
# Unity builds: the sources of each library and test executable are compiled
# in batches of QORHS_UNITY_BATCH files, one compiler run per batch, which
# spares most of the cost of parsing the same headers again for every file.
# Names at file scope (static functions, anonymous namespaces, macros) must
# therefore be unique within a folder (with the sub-folders its library or
# test programs take in, SUBDIRS below); a file that cannot share a batch is
# listed in cmake/unity_skip.cmake. QORHS_UNITY=OFF compiles file by file.
option(QORHS_UNITY "Compile libraries and tests in unity batches" ON)
set(QORHS_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")

# qorhs_unity(TARGET): compiles the C++ sources of one target in batches; the
# files cmake/unity_skip.cmake lists, sources with compile settings of their
# own, other languages and generated sources are compiled on their own.
# The batch files are written at configure time (only when their text
# changes, so nothing rebuilds needlessly) and include each source by its
# path from the repository root, found through -I<root>. Neither the batch
# text nor the compile line then names the checkout's location, so the
# compiler cache (base_dir set to the checkout) serves a clone at another
# path from the same entries.
include(${CMAKE_CURRENT_LIST_DIR}/unity_skip.cmake)
function(qorhs_unity target)
  if(NOT QORHS_UNITY)
    return()
  endif()
  if(NOT QORHS_UNITY_BATCH MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "QORHS_UNITY_BATCH must be a positive number, not '${QORHS_UNITY_BATCH}'")
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  get_target_property(bindir ${target} BINARY_DIR)
  set(alone)
  set(batched)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${srcdir})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" generated)
    # A source with settings of its own cannot share a compiler run.
    set(own OFF)
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} ${prop})
      if(value)
        set(own ON)
      endif()
    endforeach()
    if(NOT abs MATCHES "\\.cpp$" OR rel MATCHES "^\\.\\./" OR generated EQUAL 0 OR own
       OR rel IN_LIST QORHS_UNITY_SKIP)
      list(APPEND alone ${src})
    else()
      list(APPEND batched ${rel})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(dir ${bindir}/unity)
  file(MAKE_DIRECTORY ${dir})
  set(batches)
  set(text)
  set(inbatch 0)
  set(index 0)
  foreach(rel IN LISTS batched)
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR inbatch "${inbatch} + 1")
    if(inbatch EQUAL QORHS_UNITY_BATCH)
      qorhs_unity_write(${dir}/${target}_${index}.cpp "${text}")
      list(APPEND batches ${dir}/${target}_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text)
      set(inbatch 0)
    endif()
  endforeach()
  if(inbatch GREATER 0)
    qorhs_unity_write(${dir}/${target}_${index}.cpp "${text}")
    list(APPEND batches ${dir}/${target}_${index}.cpp)
    math(EXPR index "${index} + 1")
  endif()
  # Batches left over from a configuration with more of them.
  file(GLOB old ${dir}/${target}_*.cpp)
  foreach(f IN LISTS old)
    if(NOT f IN_LIST batches AND f MATCHES "/${target}_[0-9]+\\.cpp$")
      file(REMOVE ${f})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${alone} ${batches})
  target_include_directories(${target} BEFORE PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# qorhs_unity_write(FILE TEXT): one batch file, rewritten only when its text
# changes.
function(qorhs_unity_write file text)
  qorhs_write_changed(${file} "// Unity batch: these sources compile as one file (cmake/qorhs.cmake).\n${text}")
endfunction()

# qorhs_write_changed(FILE TEXT): writes a generated source only when its text
# changes, so that configuring again rebuilds nothing.
function(qorhs_write_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# qorhs_folder_files(OUT DIR SUBDIRS pattern...): the files of DIR that match
#   the patterns, and of DIR's sub-folders that SUBDIRS names (a list, may be
#   empty). With sub-folders they are ordered by file name, as if they all
#   lay in DIR: a file's unity batch and the order of a test program's cases
#   then do not depend on the sub-folder that holds it.
function(qorhs_folder_files out dir subdirs)
  set(folders ${dir})
  foreach(sub IN LISTS subdirs)
    if(NOT IS_DIRECTORY ${dir}/${sub})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir}/${sub})
      message(FATAL_ERROR "${rel}: no such sub-folder")
    endif()
    list(APPEND folders ${dir}/${sub})
  endforeach()
  set(globs)
  foreach(folder IN LISTS folders)
    foreach(pattern IN LISTS ARGN)
      list(APPEND globs ${folder}/${pattern})
    endforeach()
  endforeach()
  file(GLOB found CONFIGURE_DEPENDS ${globs})
  if(NOT subdirs)
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  # "name path" pairs sort by name (a space sorts before any character of a
  # file name); the names are then dropped.
  set(keyed)
  foreach(f IN LISTS found)
    get_filename_component(name ${f} NAME)
    list(APPEND keyed "${name} ${f}")
  endforeach()
  list(SORT keyed)
  set(files)
  foreach(k IN LISTS keyed)
    string(REGEX REPLACE "^[^ ]* " "" f "${k}")
    list(APPEND files ${f})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# qorhs_library(NAME [DEPS lib...] [EXCLUDE file...] [SUBDIRS folder...])
#   One static library from every *.cpp/*.c in the current folder (not
#   recursive) and in the sub-folders SUBDIRS names (one level each).
#   Headers are included by their path from the repository root ("core/list.h");
#   platform headers as <plat/...>.
function(qorhs_library name)
  cmake_parse_arguments(Q "" "" "DEPS;EXCLUDE;EXTRA;SUBDIRS" ${ARGN})
  qorhs_folder_files(srcs ${CMAKE_CURRENT_SOURCE_DIR} "${Q_SUBDIRS}" *.cpp *.c)
  foreach(ex IN LISTS Q_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  list(APPEND srcs ${Q_EXTRA})
  if(NOT srcs)
    # A folder without sources still gives a linkable library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    qorhs_write_changed(${stub} "// no sources\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  qorhs_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  # Folder dependencies are linked once every folder is known
  # (qorhs_resolve_library_deps), so folders may be listed in any order; a
  # dependency that names no library of the project stops the configure step.
  set_property(TARGET ${name} PROPERTY QORHS_DEPS ${Q_DEPS})
  set_property(GLOBAL APPEND PROPERTY QORHS_LIBRARIES ${name})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# qorhs_existing_libs(OUT lib...): the libraries to link, checked. A project
# library name (plat_*, qorhs_*) that is not a target stops the configure step,
# so a misspelt or missing dependency never builds quietly without it.
function(qorhs_existing_libs out)
  set(libs)
  foreach(d IN LISTS ARGN)
    qorhs_check_dependency(${d} "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND libs ${d})
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# qorhs_check_dependency(NAME WHERE): fails the configure step when NAME looks
# like a project library but no such target exists.
function(qorhs_check_dependency name where)
  if(name MATCHES "^(plat_|qorhs_)" AND NOT TARGET ${name})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${where})
    message(FATAL_ERROR "${rel}: dependency '${name}' is not a library of this project")
  endif()
endfunction()

# qorhs_test_dir(LIBS lib... [TIMEOUT seconds] [ALONE pattern...] [SUBDIRS folder...])
#   The tests of the current folder, one executable per label (the files of
#   the sub-folders SUBDIRS names, which mirror those of a library's folder,
#   count as the folder's own: same executables, same entries): every
#   <name>_test.cpp goes into tests_<folder> (label "unit"), <name>_peertest.cpp
#   into tests_<folder>_peer (label "peer": runs a real program, a Python module
#   or an independent model), <name>_slowtest.cpp into tests_<folder>_slow
#   (label "slow"). CTest's entries are made when CTest runs
#   (cmake/qorhs_test_entries.cmake): unit cases run in shared processes,
#   named <folder>.shardNN-of-MM.<first suite>; death tests, the cases that
#   ALONE names (GoogleTest filter patterns, Suite.Case or Suite.*: cases that
#   change process-wide state a later case would see) and every peer and slow
#   case run alone, named <folder>.<Suite>.<Test> (unit) or
#   <folder>.<label>.<Suite>.<Test>, e.g. speech.peer.G729Peer.EncoderBesideBcg729.
#   TIMEOUT bounds one case (300 s by default); a shard gets three times it.
#   A source file that needs settings of its own names its target,
#   test_<folder>_<name> (test_<folder>_<name>_peer, _slow), in the folder's
#   CMakeLists.txt (target_compile_definitions, target_link_libraries...):
#   such a file gets an object library of its own under that name (linked
#   into the folder's executable); the other files share one object library,
#   <executable>_objects, compiled in unity batches.
function(qorhs_test_dir)
  cmake_parse_arguments(Q "" "TIMEOUT" "LIBS;ALONE;SUBDIRS" ${ARGN})
  find_package(GTest REQUIRED)
  qorhs_test_pch()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  string(REPLACE "/" "." dotted ${rel})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  qorhs_existing_libs(libs ${Q_LIBS})
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt listfile)
  foreach(kind test peertest slowtest)
    qorhs_folder_files(files ${CMAKE_CURRENT_SOURCE_DIR} "${Q_SUBDIRS}" *_${kind}.cpp)
    if(NOT files)
      continue()
    endif()
    if(kind STREQUAL "test")
      set(label unit)
      set(exe tests_${prefix})
      set(names ${dotted}.)
    elseif(kind STREQUAL "peertest")
      set(label peer)
      set(exe tests_${prefix}_peer)
      set(names ${dotted}.peer.)
    else()
      set(label slow)
      set(exe tests_${prefix}_slow)
      set(names ${dotted}.slow.)
    endif()
    set(tsan_files ${files})
    if(QORHS_TSAN)
      qorhs_tsan_sources(tsan_files ${exe} "${files}")
    endif()
    add_executable(${exe})
    if(label STREQUAL "unit")
      set_property(GLOBAL APPEND PROPERTY QORHS_UNIT_TEST_PROGRAMS ${exe})
    endif()
    # A file whose own target the folder's CMakeLists.txt names (for
    # definitions or libraries of its own) keeps an object library of its
    # own; the others share one, compiled in unity batches.
    set(shared)
    foreach(f IN LISTS files)
      get_filename_component(base ${f} NAME_WE)
      string(REGEX REPLACE "_${kind}$" "" short ${base})
      if(kind STREQUAL "test")
        set(obj test_${prefix}_${short})
      else()
        set(obj test_${prefix}_${short}_${label})
      endif()
      if(NOT listfile MATCHES "(^|[^A-Za-z0-9_])${obj}([^A-Za-z0-9_]|$)")
        # The ThreadSanitizer tree leaves out the sources without threaded
        # suites (a source with a target of its own stays: the folder's
        # CMakeLists.txt names it).
        if(NOT f IN_LIST tsan_files)
          continue()
        endif()
        list(APPEND shared ${f})
        continue()
      endif()
      qorhs_test_objects(${obj} ${f})
      target_link_libraries(${exe} PRIVATE ${obj})
    endforeach()
    if(shared)
      qorhs_test_objects(${exe}_objects ${shared})
      qorhs_unity(${exe}_objects)
      target_link_libraries(${exe} PRIVATE ${exe}_objects)
    endif()
    target_link_libraries(${exe} PRIVATE ${libs} qorhs_test_main GTest::gtest GTest::gmock Threads::Threads)
    # Listed when CTest runs (not at build time), so building runs no test.
    set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_entries.cmake)
    set(alone)
    if(label STREQUAL "unit")
      foreach(pattern IN LISTS Q_ALONE)
        string(APPEND alone " \"${pattern}\"")
      endforeach()
    endif()
    string(CONCAT text
      "include(\"${PROJECT_SOURCE_DIR}/cmake/qorhs_test_entries.cmake\")\n"
      "qorhs_test_entries(EXE \"${CMAKE_CURRENT_BINARY_DIR}/${exe}\" PREFIX \"${names}\" LABEL ${label}\n"
      "  TIMEOUT ${Q_TIMEOUT} WORKDIR \"${CMAKE_CURRENT_BINARY_DIR}\"\n"
      "  RESULTS \"${PROJECT_BINARY_DIR}/test-results\" ALONE${alone})\n")
    qorhs_write_changed(${include_file} "${text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  endforeach()
endfunction()

# qorhs_tsan_sources(OUT EXE FILES): in the ThreadSanitizer tree, the sources
#   of a test program that cmake/tsan_suites.txt names for it (those of its
#   threaded suites), or all of FILES where it names none. A named source that
#   does not exist stops the configure step.
function(qorhs_tsan_sources out exe files)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/tsan_suites.txt lines REGEX "^tests/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 program)
    get_filename_component(name ${program} NAME)
    if(NOT name STREQUAL exe)
      continue()
    endif()
    list(LENGTH fields count)
    if(count LESS 3)
      return()
    endif()
    list(SUBLIST fields 2 -1 wanted)
    set(kept)
    foreach(w IN LISTS wanted)
      set(found)
      foreach(f IN LISTS files)
        get_filename_component(base ${f} NAME)
        if(base STREQUAL w)
          set(found ${f})
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "cmake/tsan_suites.txt: ${exe} has no source ${w}")
      endif()
      list(APPEND kept ${found})
    endforeach()
    set(${out} ${kept} PARENT_SCOPE)
    return()
  endforeach()
endfunction()

# qorhs_test_objects(NAME file...): an object library of test sources, built
# with the tests' settings and precompiled header (uses `libs` of the caller).
macro(qorhs_test_objects obj)
  add_library(${obj} OBJECT ${ARGN})
  target_include_directories(${obj} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${obj} PRIVATE ${libs} GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(${obj} PRIVATE ${QORHS_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${obj} REUSE_FROM qorhs_test_pch)
endmacro()

# The precompiled header shared by every test source (GoogleTest, the
# checkout's paths (tests/testing/paths.h) and the standard headers most tests
# and the platform headers they use pull in) and the tests' entry
# (tests/testing/main.cpp: time zone and registry; paths.cpp: the only test
# object that names the checkout's location).
# Test sources carry line tables only (-g1): enough for sanitizer reports,
# back traces and stepping by line, at a fraction of the compile and link cost.
# With the precompiled header, g++ 12 reports false overruns inside the
# standard string class in test code (array bounds, string copies); the
# libraries keep those warnings.
# In the optimised build they compile without optimisation: the code under
# test is in the libraries (at -O2), and -O1 on the large test bodies costs a
# third more compile time for no gain. The ThreadSanitizer tree keeps -O1,
# where the instrumented test bodies would otherwise slow its runs.
if(QORHS_TSAN)
  set(test_opt -O1)
else()
  set(test_opt -O0)
endif()
set(QORHS_TEST_COMPILE_OPTIONS "$<$<OR:$<CONFIG:RelWithDebInfo>,$<CONFIG:Debug>>:-g1>"
    "$<$<CONFIG:RelWithDebInfo>:${test_opt}>")
foreach(w array-bounds stringop-overflow stringop-overread restrict)
  list(APPEND QORHS_TEST_COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU>:-Wno-${w}>")
endforeach()
function(qorhs_test_pch)
  if(TARGET qorhs_test_pch)
    return()
  endif()
  add_library(qorhs_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/testing/main.cpp ${PROJECT_SOURCE_DIR}/tests/testing/paths.cpp)
  target_include_directories(qorhs_test_main PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_property(SOURCE ${PROJECT_SOURCE_DIR}/tests/testing/paths.cpp
               PROPERTY COMPILE_DEFINITIONS QORHS_CHECKOUT_DIR="${PROJECT_SOURCE_DIR}")
  target_link_libraries(qorhs_test_main PUBLIC GTest::gtest GTest::gmock)
  set(src ${PROJECT_BINARY_DIR}/qorhs_test_pch.cpp)
  qorhs_write_changed(${src} "// Builds the precompiled header of the tests.\n")
  add_library(qorhs_test_pch OBJECT ${src})
  target_include_directories(qorhs_test_pch PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(qorhs_test_pch PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(qorhs_test_pch PRIVATE ${QORHS_TEST_COMPILE_OPTIONS})
  target_precompile_headers(qorhs_test_pch PRIVATE
    <gtest/gtest.h> <testing/paths.h> <atomic> <cstdint> <cstring> <functional> <memory> <mutex> <string> <thread> <vector>)
endfunction()

# qorhs_bench(NAME SOURCES... LIBS ...)
function(qorhs_bench name)
  cmake_parse_arguments(Q "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${Q_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  qorhs_existing_libs(libs ${Q_LIBS})
  target_link_libraries(${name} PRIVATE ${libs} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# The fuzz build: with clang and QORHS_FUZZ every library and executable is
# compiled with libFuzzer's coverage instrumentation (-fsanitize=fuzzer-no-link),
# so the targets see the code of the libraries they call, not only their own
# file. This file is included before the folders are added, so the options
# reach every one of them.
if(QORHS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "QORHS_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++); fuzz targets replay their corpus instead")
  else()
    add_compile_options(-fsanitize=fuzzer-no-link)
    add_link_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# The sanitizer tree of the test command leaves the replays out
# (-DQORHS_FUZZ_REPLAY=OFF): its fuzzing step runs every target under the same
# sanitizers on its whole corpus and on many more inputs than a replay makes.
option(QORHS_FUZZ_REPLAY "Build fuzz targets as corpus replays where libFuzzer is not used" ON)

# qorhs_fuzz(NAME SOURCE file LIBS ...)
#   A libFuzzer target. With clang and QORHS_FUZZ it links -fsanitize=fuzzer;
#   otherwise it links a small driver that replays fuzz/corpus/<NAME>/ and a
#   fixed series of pseudo-random inputs, and runs as a "unit" test. Every
#   target drops its log lines (fuzz/quiet_log.cpp): lines held before a log
#   file opens would look like leaks and cost a leak scan after each input.
function(qorhs_fuzz name)
  cmake_parse_arguments(Q "" "SOURCE" "LIBS" ${ARGN})
  if(NOT QORHS_FUZZ AND NOT QORHS_FUZZ_REPLAY)
    return()
  endif()
  set(exe fuzz_${name})
  # The log dropper and the replay driver are compiled once, as objects every
  # target links.
  if(NOT TARGET qorhs_fuzz_common)
    set(common ${PROJECT_SOURCE_DIR}/fuzz/quiet_log.cpp)
    if(NOT (QORHS_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
      list(APPEND common ${PROJECT_SOURCE_DIR}/fuzz/replay_driver.cpp)
    endif()
    add_library(qorhs_fuzz_common OBJECT ${common})
    target_include_directories(qorhs_fuzz_common PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  endif()
  if(QORHS_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${exe} ${Q_SOURCE})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${Q_SOURCE})
    add_test(NAME fuzz.${name} COMMAND ${exe} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_property(GLOBAL APPEND PROPERTY QORHS_UNIT_TEST_PROGRAMS ${exe})
    # A sanitizer build replays several times slower; on a busy machine the
    # slowest targets need more than the usual bound.
    if(QORHS_SANITIZE)
      set(fuzz_timeout 600)
    else()
      set(fuzz_timeout 300)
    endif()
    set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT ${fuzz_timeout})
  endif()
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  qorhs_existing_libs(libs ${Q_LIBS} qorhs_core)
  target_link_libraries(${exe} PRIVATE qorhs_fuzz_common ${libs} Threads::Threads)
endfunction()

function(qorhs_resolve_library_deps)
  get_property(libs GLOBAL PROPERTY QORHS_LIBRARIES)
  foreach(lib IN LISTS libs)
    get_property(deps TARGET ${lib} PROPERTY QORHS_DEPS)
    get_property(dir TARGET ${lib} PROPERTY SOURCE_DIR)
    foreach(d IN LISTS deps)
      qorhs_check_dependency(${d} "${dir}")
      target_link_libraries(${lib} PUBLIC ${d})
    endforeach()
  endforeach()
endfunction()
