# Video frames and codecs: I420 frames and scaler, encoded-frame records, the
# VP8 codec over libvpx, the raw I420 codec and the generic encoder. The
# folder's other sources belong to the rate-control and timing libraries.
qorhs_library(qorhs_video DEPS qorhs_voice qorhs_rtp plat_base vpx yuv
              EXCLUDE ${QORHS_VIDEO_RATE_FILES} ${QORHS_VIDEO_TIMING_FILES}
                      ${QORHS_VIDEO_RECEIVE_FILES} ${QORHS_VIDEO_CODING_FILES})
