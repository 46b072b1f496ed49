# Send-side rate control of video coding: exponential filter, frame dropper,
# protection methods and selector with their FEC tables, quality mode
# selection and media optimisation. One library of its own;
# QORHS_VIDEO_RATE_FILES names its sources so that a library globbing the
# whole folder can leave them out.
set(QORHS_VIDEO_RATE_FILES)
foreach(prefix frame_dropper exp_filter protection_ fec_tables qm_select media_optimization)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/${prefix}*.cpp)
  list(APPEND QORHS_VIDEO_RATE_FILES ${found})
endforeach()
list(SORT QORHS_VIDEO_RATE_FILES)
set(rate_sources)
foreach(f IN LISTS QORHS_VIDEO_RATE_FILES)
  list(APPEND rate_sources ${CMAKE_CURRENT_LIST_DIR}/${f})
endforeach()
add_library(qorhs_video_rate STATIC ${rate_sources})
qorhs_unity(qorhs_video_rate)
target_include_directories(qorhs_video_rate PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
# Floating-point results must not depend on the machine.
target_compile_options(qorhs_video_rate PRIVATE -ffp-contract=off)
set_property(TARGET qorhs_video_rate PROPERTY QORHS_DEPS qorhs_rtp qorhs_voice)
set_property(GLOBAL APPEND PROPERTY QORHS_LIBRARIES qorhs_video_rate)
target_link_libraries(qorhs_video_rate PUBLIC Threads::Threads)

# The generator of the FEC tables' data files (fec_tables_rate.inc,
# fec_tables_recovery.inc): a library the table test runs, and a program
# that prints either table.
add_library(qorhs_video_fec_tables_generator STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fec_tables_generator/fec_tables_generator.cpp)
target_include_directories(qorhs_video_fec_tables_generator PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
target_compile_options(qorhs_video_fec_tables_generator PRIVATE -ffp-contract=off)
set_property(TARGET qorhs_video_fec_tables_generator PROPERTY QORHS_DEPS qorhs_rtp)
set_property(GLOBAL APPEND PROPERTY QORHS_LIBRARIES qorhs_video_fec_tables_generator)
add_executable(fec_tables_generator ${CMAKE_CURRENT_LIST_DIR}/fec_tables_generator/fec_tables_generator_main.cpp)
target_link_libraries(fec_tables_generator PRIVATE qorhs_video_fec_tables_generator)
