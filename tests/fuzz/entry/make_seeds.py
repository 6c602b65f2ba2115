#!/usr/bin/env python3
"""Writes the seed corpus of the entry-point fuzz target (corpus/), one file
per case, in the input layout described at the top of entry_fuzz.cc."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
FRAME = 4096
SMALL = 1  # configuration choices
MISSING, BROKEN, WRAPPING, NEGATIVE = 2, 3, 4, 5


def init_record(width=64, height=32, stride=64, slice_height=32):
    fields = struct.pack("<Q9i", 0, width, height, width, height, stride, slice_height, stride, slice_height, 0)
    return fields + struct.pack("<Q", 0) + bytes(256)


def process_record(index, iso=400, lux=320.0):
    return struct.pack("<QQQQIIfIi", index, index * 33333, 0, 0, iso, 10000, lux, 64, 0) + bytes(256)


def buffer(size_mode=0, size=0, addr_mode=0, shift=0, report_mode=0, reported=0, nulls=0, fd=3, flush=1,
           invalidate=1, offset=0):
    out = bytes([size_mode])
    if size_mode == 3:
        out += struct.pack("<I", size)
    out += bytes([addr_mode])
    if addr_mode == 2:
        out += struct.pack("<I", shift)
    out += bytes([report_mode])
    if report_mode & 1:
        out += struct.pack("<I", reported)
    return out + struct.pack("<HiiiI", nulls, fd, flush, invalidate, offset)


def frame(index, flags=0, size=None, inp=None, outp=None, **record):
    out = bytes([flags])
    if flags & 4:
        out += struct.pack("<Q", size)
    return out + (inp or buffer()) + (outp or buffer()) + process_record(index, **record)


def seed(frames=(), diagnostics=0, allocator=0, config=SMALL, init_flags=1, init_size=None, record=None,
         deinit=0):
    out = bytes([diagnostics, allocator, config, init_flags])
    if init_flags & 2:
        out += struct.pack("<Q", init_size)
    out += record if record is not None else init_record()
    out += bytes([len(frames)]) + b"".join(frames)
    return out + bytes([deinit])


SEEDS = {
    "processed-and-copied": seed([frame(2), frame(3)]),
    "debug-timing-trace": seed([frame(4), frame(5)], diagnostics=7),
    "output-larger": seed([frame(7, outp=buffer(size_mode=2))]),
    "input-one-short": seed([frame(9, inp=buffer(size_mode=1))]),
    "shifted-addresses": seed([frame(11, inp=buffer(size_mode=3, size=FRAME + 100, addr_mode=2, shift=100),
                                     outp=buffer(size_mode=3, size=FRAME + 7, addr_mode=2, shift=7))]),
    "null-address": seed([frame(13, inp=buffer(addr_mode=1))]),
    "null-entries": seed([frame(15, inp=buffer(nulls=1 << 9), outp=buffer(nulls=1 << 11))], diagnostics=1),
    "no-buffers": seed([frame(17, flags=3)]),
    "record-sizes": seed([frame(19, flags=4, size=307)], init_flags=3, init_size=308, deinit=1),
    "init-size-wrong": seed(init_flags=3, init_size=309),
    "malloc-fails": seed(allocator=0x10),
    "allocator-entry-missing": seed(allocator=0x02),
    "no-allocator": seed(allocator=0x08),
    "config-missing": seed(config=MISSING),
    "config-broken": seed(config=BROKEN),
    "config-null": seed(config=0),
    "geometry-wraps": seed([frame(21, inp=buffer(size_mode=3, size=0), outp=buffer(size_mode=3, size=0))],
                           config=WRAPPING, init_flags=0, record=init_record(1, 1, 0, 0)),
    "geometry-negative": seed(config=NEGATIVE, init_flags=0, record=init_record(64, 32, -64, 32)),
    "stride-unaligned": seed(init_flags=0, record=init_record(64, 32, 100, 32)),
    "dsp-init-fails": seed(record=init_record(97, 32)),
    "fallback-too-large": seed([frame(23)], record=init_record(128, 32)),
}

if __name__ == "__main__":
    corpus = os.path.join(HERE, "corpus")
    os.makedirs(corpus, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(corpus, name), "wb") as f:
            f.write(data)
