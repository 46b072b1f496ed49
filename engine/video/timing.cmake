# Receive-side timing of video coding: decode-time filter and timestamp ring,
# receive time estimator, jitter estimator with frame delay and RTT filter,
# and the timing that turns RTP timestamps into render times. One library of
# its own; QORHS_VIDEO_TIMING_FILES names its sources so that a library
# globbing the whole folder can leave them out.
qorhs_video_part(qorhs_video_timing QORHS_VIDEO_TIMING_FILES PREFIXES timestamp_ring decode_time_filter receive_time_estimator video_timing jitter_estimator rtt_filter frame_delay)
