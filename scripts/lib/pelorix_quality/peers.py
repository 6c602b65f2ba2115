"""The other denoisers, each run on the four CFA phase planes of the same
noisy frames, and the samples' way into their formats and back."""

import os
import re
import subprocess
import time

import numpy as np

from .metrics import PHASES


def to_16(planes, shift):
    """The samples shifted up in the 16-bit container: peers built for 16-bit
    video scale their strength to the container, not to our bit depth (exact
    both ways for whole samples; stabilised planes come as fractions)."""
    if planes.dtype.kind == "f":
        return np.clip(np.rint(planes * float(1 << shift)), 0, 65535).astype("<u2")
    return (planes.astype(np.uint16) << shift).astype("<u2")


def from_16(planes, shift, white, exact=False):
    """Back from the container: whole samples rounded to nearest and clamped
    at white, or (`exact`) the fractions, for an inverse transform to take."""
    if exact:
        return planes.astype(np.float64) / float(1 << shift)
    back = (planes.astype(np.uint32) + ((1 << shift) >> 1)) >> shift
    return np.minimum(back, white).astype(np.uint16)


def to_8(planes, black, white):
    """black..white onto 0..255: the peers that take 8-bit samples only get
    every step of the signal's range (the noise below black is clipped)."""
    scale = 255.0 / (white - black)
    return np.clip(np.rint((planes.astype(np.float64) - black) * scale), 0, 255).astype(np.uint8)


def from_8(planes, black, white, exact=False):
    back = black + planes.astype(np.float64) * ((white - black) / 255.0)
    if exact:
        return back
    return np.clip(np.rint(back), 0, white).astype(np.uint16)


def ffmpeg_bench_seconds(stderr):
    """ffmpeg's own real time for the transcode, from -benchmark."""
    found = re.findall(r"rtime=([0-9.]+)s", stderr)
    if not found:
        raise RuntimeError("ffmpeg printed no -benchmark line:\n" + stderr[-2000:])
    return float(found[-1])


class Peer:
    """A denoiser run per phase plane. `unit` turns the noise's standard
    deviation (in sample values) into the strength parameter's unit; the
    sweep multiplies that by `grid`."""

    def __init__(self, name, label, input_note, grid, limits):
        self.name = name
        self.label = label
        self.input_note = input_note
        self.grid = grid  # (centre multiplier, step ratio)
        self.limits = limits

    def strength(self, multiplier, sigma, bits, black, white):
        lo, hi = self.limits
        return float(min(max(multiplier * self.unit(sigma, bits, black, white), lo), hi))


class FfmpegPeer(Peer):
    def __init__(self, name, label, input_note, grid, limits, pix_fmt, unit, filter_text, headroom=0):
        super().__init__(name, label, input_note, grid, limits)
        self.pix_fmt = pix_fmt
        self.unit_of_shift = unit
        self.filter_text = filter_text
        # Bits of the container left unused above the shifted samples.
        self.headroom = headroom

    def shift(self, bits):
        return max(0, 16 - bits - self.headroom)

    def unit(self, sigma, bits, black, white):
        return self.unit_of_shift(sigma, self.shift(bits), black, white)

    def describe(self, strength):
        return self.filter_text(strength)

    def run(self, frames, strength, bits, black, white, threads, workdir):
        """Filtered frames and ffmpeg's own time in seconds over all planes.
        Whole samples come back whole; fractional (stabilised) ones come back
        as fractions."""
        out = np.empty_like(frames)
        exact = frames.dtype.kind == "f"
        seconds = 0.0
        n, h, w = frames.shape
        ph, pw = h // 2, w // 2
        for index, (dy, dx) in enumerate(PHASES):
            plane = frames[:, dy::2, dx::2]
            src = os.path.join(workdir, "plane%d.in" % index)
            dst = os.path.join(workdir, "plane%d.out" % index)
            encode_plane(plane, self.pix_fmt, self.shift(bits), black, white).tofile(src)
            cmd = ["ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-benchmark", "-loglevel", "info",
                   "-threads", "1", "-f", "rawvideo", "-pix_fmt", self.pix_fmt, "-s", "%dx%d" % (pw, ph),
                   "-r", "30", "-i", src, "-filter_threads", str(threads), "-vf", self.describe(strength),
                   "-f", "rawvideo", "-pix_fmt", self.pix_fmt, "-y", dst]
            done = subprocess.run(cmd, capture_output=True, text=True)
            if done.returncode != 0:
                raise RuntimeError("ffmpeg %s failed:\n%s" % (self.describe(strength), done.stderr[-2000:]))
            seconds += ffmpeg_bench_seconds(done.stderr)
            out[:, dy::2, dx::2] = decode_plane(dst, self.pix_fmt, n, ph, pw, self.shift(bits), black, white, exact)
            os.unlink(src)
            os.unlink(dst)
        return out, seconds


def encode_plane(plane, pix_fmt, shift, black, white):
    if pix_fmt == "gray16le":
        return to_16(plane, shift)
    if pix_fmt == "gray":
        return to_8(plane, black, white)
    if pix_fmt == "yuv420p16le":
        # The plane is the luma; the chroma planes sit at their neutral value.
        n, h, w = plane.shape
        luma = to_16(plane, shift).reshape(n, -1)
        chroma = np.full((n, 2 * (h // 2) * (w // 2)), 1 << 15, dtype="<u2")
        return np.concatenate([luma, chroma], axis=1)
    raise ValueError(pix_fmt)


def decode_plane(path, pix_fmt, n, h, w, shift, black, white, exact=False):
    if pix_fmt == "gray":
        data = np.fromfile(path, dtype=np.uint8)
        return from_8(data.reshape(n, h, w), black, white, exact)
    data = np.fromfile(path, dtype="<u2")
    if pix_fmt == "yuv420p16le":
        data = data.reshape(n, -1)[:, : h * w]
    return from_16(data.reshape(n, h, w), shift, white, exact)


class OpencvPeer(Peer):
    TEMPORAL = 5

    def __init__(self):
        super().__init__("opencv-nlm-multi", "OpenCV fastNlMeansDenoisingMulti *",
                         "8-bit samples, 5 frames, 7x7 patches, 21x21 search", (1.6, 1.35), (0.5, 100.0))

    def unit(self, sigma, bits, black, white):
        return signal8(sigma, 0, black, white)

    def describe(self, strength):
        return "h=%.3g" % strength

    def run(self, frames, strength, bits, black, white, threads, workdir):
        import cv2

        cv2.setNumThreads(threads)
        n = frames.shape[0]
        if n < self.TEMPORAL:
            raise RuntimeError("fastNlMeansDenoisingMulti needs %d frames" % self.TEMPORAL)
        out = np.empty_like(frames)
        exact = frames.dtype.kind == "f"
        seconds = 0.0
        half = self.TEMPORAL // 2
        for dy, dx in PHASES:
            plane = to_8(frames[:, dy::2, dx::2], black, white)
            seq = [np.ascontiguousarray(p) for p in plane]
            for t in range(n):
                # OpenCV wants the frame in the middle of its window; at the
                # ends of the video the window is mirrored.
                window = [seq[reflect(t + d, n)] for d in range(-half, half + 1)]
                begin = time.perf_counter()
                den = cv2.fastNlMeansDenoisingMulti(window, half, self.TEMPORAL, None, strength, 7, 21)
                seconds += time.perf_counter() - begin
                out[t, dy::2, dx::2] = from_8(den, black, white, exact)
        return out, seconds


def reflect(index, count):
    if index < 0:
        return -index
    if index >= count:
        return 2 * (count - 1) - index
    return index


# Units of the strength parameters, from the noise's standard deviation in
# sample values, the shift the samples get in the 16-bit container and the
# signal's range.
def sigma8(sigma, shift, black, white):
    """About 8-bit steps of the 16-bit container (hqdn3d and bm3d on 16-bit
    samples think in them)."""
    return sigma * 255.0 / white


def signal8(sigma, shift, black, white):
    """8-bit steps of black..white: what the 8-bit peers are fed."""
    return sigma * 255.0 / (white - black)


def relative(sigma, shift, black, white):
    """A fraction of the container's range (atadenoise's thresholds)."""
    return sigma * (1 << shift) / 65535.0


def variance8(sigma, shift, black, white):
    """The variance in 8-bit steps of the container: fftdnoiz's best sigma
    grows with the noise variance."""
    return (sigma * (1 << shift) / 256.0) ** 2


def block_ssd8(sigma, shift, black, white):
    """The sum of squared differences of two 16 x 16 blocks of the same
    content, in 8-bit steps: what bm3d's matching threshold `thmse` is
    compared with."""
    return 2.0 * 256.0 * signal8(sigma, shift, black, white) ** 2


def bm3d_matching(thmse):
    # With block matching this bm3d's result hardly depends on its sigma; the
    # threshold is the strength. Its sigma is held at three times the noise
    # the threshold stands for, where the unmatched filter has its best.
    return "bm3d=sigma=%.4g:group=8:thmse=%.6g" % (3.0 * (thmse / 512.0) ** 0.5, thmse)


def make_peers():
    return [
        FfmpegPeer("hqdn3d", "ffmpeg hqdn3d", "16-bit (yuv420p16le, the plane as Y)", (2.0, 1.5), (0.05, 252.0),
                   "yuv420p16le", sigma8,
                   lambda s: "hqdn3d=luma_spatial=%.4g:chroma_spatial=0:luma_tmp=%.4g:chroma_tmp=0" % (s, 1.5 * s)),
        FfmpegPeer("atadenoise", "ffmpeg atadenoise", "16-bit gray, 9 frames", (3.0, 1.5), (0.0005, 0.3),
                   "gray16le", relative,
                   lambda s: "atadenoise=0a=%.5f:0b=%.5f:s=9" % (s, min(2 * s, 5.0))),
        # Samples one bit below the top: sigma stops at 100, and at ISO 6400
        # the best setting of fully shifted samples lies at that limit.
        FfmpegPeer("fftdnoiz", "ffmpeg fftdnoiz", "15-bit in gray16le, 1 previous and 1 next frame", (0.35, 2.0),
                   (0.01, 100.0), "gray16le", variance8,
                   lambda s: "fftdnoiz=sigma=%.4g:prev=1:next=1" % s, headroom=1),
        # group=1: one block per group, so no block matching at all; what is
        # left is a sliding 2-D transform with hard thresholding.
        FfmpegPeer("bm3d-group1", "ffmpeg bm3d group=1 (no matching)",
                   "16-bit gray, group=1: no block matching (basic estimate)", (5.0, 1.5), (0.1, 99999.0),
                   "gray16le", sigma8,
                   lambda s: "bm3d=sigma=%.4g:group=1" % s),
        # This bm3d matches no blocks of 10- or 16-bit samples (whatever
        # thmse, the result stays the same: its threshold's integer scale is
        # 0 at 10 bits and overflows at 16); on 8-bit samples with an
        # explicit thmse it does.
        FfmpegPeer("bm3d", "ffmpeg bm3d *", "8-bit samples, groups of up to 8 matched 16x16 blocks, thmse swept "
                   "(basic estimate)", (1.2, 1.3), (1.0, 1e7), "gray", block_ssd8, bm3d_matching),
        FfmpegPeer("nlmeans", "ffmpeg nlmeans *", "8-bit samples, 7x7 patches, 15x15 search", (1.0, 1.35), (1.0, 30.0),
                   "gray", signal8,
                   lambda s: "nlmeans=s=%.4g:p=7:r=15" % s),
        OpencvPeer(),
    ]


FLOOR = FfmpegPeer("ffmpeg-floor", "ffmpeg, no filter (floor)", "16-bit gray", (1.0, 1.0), (1.0, 1.0),
                   "gray16le", sigma8, lambda s: "null")

# ffmpeg's own cost of reading, converting and writing the planes depends on
# the sample format (hqdn3d's takes half as much again as the luma alone), so
# each peer's filter time is its run less the no-filter run of its own format.
FLOORS = [
    FLOOR,
    FfmpegPeer("ffmpeg-floor-yuv420p16le", "ffmpeg, no filter (floor), yuv420p16le", "16-bit yuv420p16le",
               (1.0, 1.0), (1.0, 1.0), "yuv420p16le", sigma8, lambda s: "null"),
    FfmpegPeer("ffmpeg-floor-gray", "ffmpeg, no filter (floor), 8-bit gray", "8-bit gray", (1.0, 1.0), (1.0, 1.0),
               "gray", sigma8, lambda s: "null"),
]


def floor_of(peer):
    """The no-filter run of a peer's input format, or None (not ffmpeg)."""
    fmt = getattr(peer, "pix_fmt", None)
    return next((f for f in FLOORS if f.pix_fmt == fmt), None)


def floors_for(peers):
    """The floors that the peers' input formats need, gray16le always first."""
    needed = {f.name for f in (floor_of(p) for p in peers) if f is not None}
    return [f for f in FLOORS if f is FLOOR or f.name in needed]


def peer_by_name(name):
    for peer in make_peers() + FLOORS:
        if peer.name == name:
            return peer
    raise KeyError(name)
