# Shared build helpers.
#
# qorhs_library(NAME [DEPS lib...] [EXCLUDE file...])
#   One static library from every *.cpp/*.c in the current folder (not recursive).
#   Headers are included by their path from the repository root ("core/list.h");
#   platform headers as <plat/...>.
function(qorhs_library name)
  cmake_parse_arguments(Q "" "" "DEPS;EXCLUDE;EXTRA" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(ex IN LISTS Q_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  list(APPEND srcs ${Q_EXTRA})
  if(NOT srcs)
    # A folder whose sources have not landed yet still gives a linkable library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  # Folder dependencies are linked once every folder is known
  # (qorhs_resolve_library_deps), so folders may be listed in any order and
  # dependencies on folders that have not landed yet are skipped.
  set_property(TARGET ${name} PROPERTY QORHS_DEPS ${Q_DEPS})
  set_property(GLOBAL APPEND PROPERTY QORHS_LIBRARIES ${name})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# qorhs_existing_libs(OUT lib...): the project libraries among lib... that
# exist (folders that have not landed yet are skipped), plus every other name.
function(qorhs_existing_libs out)
  set(libs)
  foreach(d IN LISTS ARGN)
    if(TARGET ${d} OR NOT d MATCHES "^(plat_|qorhs_)")
      list(APPEND libs ${d})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# qorhs_test_dir(LIBS lib...)
#   Every <name>_test.cpp in the current folder becomes one test executable
#   labelled "unit"; <name>_peertest.cpp is labelled "peer" (talks to a real
#   program on loopback); <name>_slowtest.cpp is labelled "slow".
#   Test names are <folder>.<name>, e.g. core.list.
function(qorhs_test_dir)
  cmake_parse_arguments(Q "" "TIMEOUT" "LIBS" ${ARGN})
  find_package(GTest REQUIRED)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix ${rel})
  string(REPLACE "/" "." dotted ${rel})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 300)
  endif()
  foreach(kind test peertest slowtest)
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_${kind}.cpp)
    if(kind STREQUAL "test")
      set(label unit)
    elseif(kind STREQUAL "peertest")
      set(label peer)
    else()
      set(label slow)
    endif()
    foreach(f IN LISTS files)
      get_filename_component(base ${f} NAME_WE)
      string(REGEX REPLACE "_${kind}$" "" short ${base})
      # Peer and slow tests get their label in the target name, so foo_test.cpp
      # and foo_peertest.cpp can stand side by side.
      if(kind STREQUAL "test")
        set(exe test_${prefix}_${short})
        set(tname ${dotted}.${short})
      else()
        set(exe test_${prefix}_${short}_${label})
        set(tname ${dotted}.${short}.${label})
      endif()
      add_executable(${exe} ${f})
      target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_SOURCE_DIR}/tests)
      qorhs_existing_libs(libs ${Q_LIBS})
      target_link_libraries(${exe} PRIVATE ${libs} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
      target_compile_definitions(${exe} PRIVATE QORHS_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QORHS_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
      add_test(NAME ${tname} COMMAND ${exe} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${tname} PROPERTIES LABELS ${label} TIMEOUT ${Q_TIMEOUT}
        ENVIRONMENT "TZ=UTC;QORHS_REGISTRY=:memory:")
    endforeach()
  endforeach()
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

# qorhs_fuzz(NAME SOURCE file LIBS ...)
#   A libFuzzer target. With clang and QORHS_FUZZ it links -fsanitize=fuzzer;
#   otherwise it links a small driver that replays fuzz/corpus/<NAME>/ and a
#   fixed series of pseudo-random inputs, and runs as a "unit" test.
function(qorhs_fuzz name)
  cmake_parse_arguments(Q "" "SOURCE" "LIBS" ${ARGN})
  set(exe fuzz_${name})
  if(QORHS_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${exe} ${Q_SOURCE})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${exe} ${Q_SOURCE} ${PROJECT_SOURCE_DIR}/fuzz/replay_driver.cpp)
    add_test(NAME fuzz.${name} COMMAND ${exe} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
  qorhs_existing_libs(libs ${Q_LIBS})
  target_link_libraries(${exe} PRIVATE ${libs} Threads::Threads)
endfunction()

function(qorhs_resolve_library_deps)
  get_property(libs GLOBAL PROPERTY QORHS_LIBRARIES)
  foreach(lib IN LISTS libs)
    get_property(deps TARGET ${lib} PROPERTY QORHS_DEPS)
    foreach(d IN LISTS deps)
      if(TARGET ${d} OR NOT d MATCHES "^(plat_|qorhs_)")
        target_link_libraries(${lib} PUBLIC ${d})
      endif()
    endforeach()
  endforeach()
endfunction()
