# Libraries the frame and codec tests need (the peer test's MD5 is core's);
# the folder's qorhs_test_dir call links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video qorhs_rtp qorhs_voice qorhs_core plat_base vpx yuv)
