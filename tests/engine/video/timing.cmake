# Libraries the receive-timing tests (decode-time filter and timestamp ring,
# receive time estimator, jitter estimator, timing) need; the folder's
# qorhs_test_dir call links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video_timing qorhs_rtp qorhs_voice plat_base)
