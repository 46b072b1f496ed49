# Libraries the receive-path tests (generic decoder, frame buffer, last
# decoded state, jitter buffer, receiver and the packet stream) need; the
# folder's qorhs_test_dir call links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video_receive qorhs_video_timing qorhs_video qorhs_rtp qorhs_voice qorhs_core plat_base vpx yuv)
