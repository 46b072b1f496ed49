# Libraries the rate-control tests (frame dropper, filter, protection, FEC
# tables, quality mode selection) need; the folder's qorhs_test_dir call
# links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video_rate qorhs_video_fec_tables_generator qorhs_rtp qorhs_voice plat_base)
