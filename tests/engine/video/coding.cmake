# Libraries the codec database and video coding module tests need (the peer
# test's MD5 is core's, its RTP packetiser the RTP library's); the folder's
# qorhs_test_dir call links them.
list(APPEND QORHS_VIDEO_TEST_LIBS qorhs_video_coding qorhs_video_receive qorhs_video_timing qorhs_video_rate qorhs_video qorhs_rtp qorhs_voice qorhs_core plat_base vpx yuv)
