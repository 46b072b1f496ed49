# The video coding module and its codec database: the one object through
# which raw frames are encoded and bit streams decoded, over the frames and
# codecs, the rate control, the receive timing and the receive path.
# QORHS_VIDEO_CODING_FILES names its sources so that a library globbing the
# whole folder can leave them out.
qorhs_video_part(qorhs_video_coding QORHS_VIDEO_CODING_FILES PREFIXES codec_database video_coding)
set_property(TARGET qorhs_video_coding APPEND PROPERTY QORHS_DEPS qorhs_video_receive qorhs_video_timing qorhs_video_rate qorhs_video)
