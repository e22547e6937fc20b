@ Padding of the large probe: megabytes of real ARM code taken from the cross
@ toolchain's libraries, never executed, carried so that the payload exercises
@ the branch filter and the decoder's long runs. Checked by the probe's CRC.
        .section .probe_padding, "a", %progbits
        .balign 4
        .incbin PROBE_PADDING_FILE
