# Receive path of video coding: the generic decoder with its decoded-frame
# callback, the frame buffers and their packet lists, the last decoded
# state, the jitter buffer and the receiver. One library of its own over the
# frames and codecs and the receive timing; QORHS_VIDEO_RECEIVE_FILES names
# its sources so that a library globbing the whole folder can leave them out.
qorhs_video_part(qorhs_video_receive QORHS_VIDEO_RECEIVE_FILES PREFIXES generic_decoder frame_buffer last_decoded_state jitter_buffer video_receiver)
set_property(TARGET qorhs_video_receive APPEND PROPERTY QORHS_DEPS qorhs_video qorhs_video_timing)
