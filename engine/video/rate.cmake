# Send-side rate control of video coding: exponential filter, frame dropper,
# protection methods and selector with their FEC tables, quality mode
# selection and media optimisation. One library of its own;
# QORHS_VIDEO_RATE_FILES names its sources so that a library globbing the
# whole folder can leave them out.
qorhs_video_part(qorhs_video_rate QORHS_VIDEO_RATE_FILES PREFIXES frame_dropper exp_filter protection_ fec_tables qm_select media_optimization)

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
