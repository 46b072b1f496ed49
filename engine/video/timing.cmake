# Receive-side timing of video coding: decode-time filter and timestamp ring,
# receive time estimator, jitter estimator with frame delay and RTT filter,
# and the timing that turns RTP timestamps into render times. One library of
# its own; QORHS_VIDEO_TIMING_FILES names its sources so that a library
# globbing the whole folder can leave them out.
set(QORHS_VIDEO_TIMING_FILES)
foreach(prefix timestamp_ring decode_time_filter receive_time_estimator video_timing jitter_estimator rtt_filter frame_delay)
  file(GLOB found CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/${prefix}*.cpp)
  list(APPEND QORHS_VIDEO_TIMING_FILES ${found})
endforeach()
list(SORT QORHS_VIDEO_TIMING_FILES)
set(timing_sources)
foreach(f IN LISTS QORHS_VIDEO_TIMING_FILES)
  list(APPEND timing_sources ${CMAKE_CURRENT_LIST_DIR}/${f})
endforeach()
add_library(qorhs_video_timing STATIC ${timing_sources})
qorhs_unity(qorhs_video_timing)
target_include_directories(qorhs_video_timing PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include)
# Floating-point results must not depend on the machine.
target_compile_options(qorhs_video_timing PRIVATE -ffp-contract=off)
set_property(TARGET qorhs_video_timing PROPERTY QORHS_DEPS qorhs_rtp qorhs_voice)
set_property(GLOBAL APPEND PROPERTY QORHS_LIBRARIES qorhs_video_timing)
target_link_libraries(qorhs_video_timing PUBLIC Threads::Threads)
