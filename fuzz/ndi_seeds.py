#!/usr/bin/env python3
"""Writes the ndi_jpeg seeds: frames as senders make them, in the target's layout
(see ndi_jpeg_fuzz.cpp), with a few rows of pixels that the target repeats."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "ndi_jpeg")
os.makedirs(here, exist_ok=True)


def frame(name, xres, yres, extra, fourcc, aspect, w, h, pixels=bytes(range(256))):
    head = struct.pack("<HHhBfii", xres + 1, yres + 1, extra, fourcc, aspect, w, h)
    with open(os.path.join(here, name), "wb") as f:
        f.write(head + pixels)


frame("bgra_16x9_box", 64, 36, 0, 0, 16 / 9, 32, 18)         # scaled down into the box
frame("bgrx_same_size", 40, 30, 0, 1, 0.0, 0, 0)              # no box, aspect from the size
frame("padded_stride", 48, 27, 32, 0, 16 / 9, 960, 540)       # rows with padding, never enlarged
frame("anamorphic", 48, 48, 0, 1, 4 / 3, 100, 0)              # display aspect differs from the pixels
frame("halving", 320, 180, 0, 0, 16 / 9, 40, 22)              # halved twice, then scaled
frame("uyvy_refused", 32, 16, 0, 2, 2.0, 32, 16)
frame("short_stride", 32, 16, -4, 0, 2.0, 32, 16)
frame("wide_aspect", 16, 16, 0, 0, 1000.0, 0, 0)              # beyond four times its width
