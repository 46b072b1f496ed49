# Libraries the rate-control tests (filter and frame dropper, protection,
# FEC tables, quality mode selection, media optimisation) need; the folder's
# qorhs_test_dir call links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video_rate qorhs_video_fec_tables_generator qorhs_rtp qorhs_voice plat_base)
