#!/usr/bin/env python3
"""scripts/quality's own code on small made-up frames: the figures every row
is measured with, the samples' way into the peers' formats and back, the
sweep, a run folder of the harness, and the table with a failed peer. No
peer runs: ffmpeg is stood in for by a copy that prints a -benchmark line."""

import importlib.machinery
import json
import math
import os
import re
import stat
import subprocess
import sys
import tempfile
import types

import numpy as np
from skimage.metrics import structural_similarity

BLACK, WHITE, BITS = 64, 1023, 10
PEAK = WHITE - BLACK


def load(path):
    loader = importlib.machinery.SourceFileLoader("quality", path)
    module = types.ModuleType(loader.name)
    module.__file__ = path
    loader.exec_module(module)
    return module


def re_line(text, pattern):
    return any(re.search(pattern, line) for line in text.splitlines())


def check(condition, what, detail=""):
    if not condition:
        print("FAILED:", what, detail)
        sys.exit(1)


def mosaic(seed, height=48, width=64):
    """A smooth scene with a level per CFA site, plus a little texture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = 300 + 200 * np.sin(x / 9.0) * np.cos(y / 7.0) + rng.normal(0, 8, (height, width))
    base[0::2, 1::2] += 60
    base[1::2, 1::2] -= 40
    return np.clip(np.rint(base), 0, WHITE).astype(np.uint16)


def metrics(q):
    clean = mosaic(1)
    # One frame per case: (what, test frame, expected PSNR, expected SSIM).
    one_plane = clean.copy()
    rng = np.random.default_rng(2)
    one_plane[1::2, 0::2] = np.clip(one_plane[1::2, 0::2] + rng.normal(0, 40, one_plane[1::2, 0::2].shape), 0, WHITE)
    plane_ssim = structural_similarity(clean[1::2, 0::2], one_plane[1::2, 0::2], win_size=7, data_range=float(PEAK))
    mse = np.mean((clean.astype(float) - one_plane) ** 2)
    cases = [
        ("an offset of 3 everywhere: MSE 9 over black..white", clean + 3, 10 * math.log10(PEAK**2 / 9.0), None),
        ("identical frames", clean.copy(), math.inf, 1.0),
        # SSIM is the mean over the four phase planes, not of the mosaic.
        ("one phase plane distorted", one_plane, 10 * math.log10(PEAK**2 / mse), (3 + plane_ssim) / 4),
    ]
    for what, test, want_psnr, want_ssim in cases:
        got_psnr, got_ssim = q.frame_metrics(clean, test, BLACK, WHITE)
        check(got_psnr == want_psnr or abs(got_psnr - want_psnr) < 1e-9, what + ": PSNR", (got_psnr, want_psnr))
        if want_ssim is not None:
            check(abs(got_ssim - want_ssim) < 1e-9, what + ": SSIM", (got_ssim, want_ssim))
    check(plane_ssim < 0.9, "the distorted plane's SSIM is low enough to show a wrong split", plane_ssim)


def conversions(q):
    samples = np.arange(0, WHITE + 1, dtype=np.uint16).reshape(1, 32, 32)
    for shift in (6, 5):
        back = q.from_16(q.to_16(samples, shift), shift, WHITE)
        check(np.array_equal(back, samples), "16-bit container and back is exact, shift %d" % shift)
    # A peer may hand back values between the shifted steps or above white.
    check(q.from_16(np.array([65535, 32 * 64 + 31, 32 * 64 + 32], dtype=np.uint16), 6, WHITE).tolist()
          == [WHITE, 32, 33], "16-bit back rounds to nearest and clamps at white")
    back8 = q.from_8(q.to_8(samples, WHITE), WHITE).astype(int)
    check(np.max(np.abs(back8 - samples)) <= math.ceil(WHITE / 255.0 / 2), "8-bit and back within half a step")
    check(q.to_8(samples, WHITE).max() == 255 and q.to_8(samples, WHITE).min() == 0, "8-bit uses the whole range")


def fake_ffmpeg(folder):
    """An ffmpeg that copies its input file to its output file."""
    path = os.path.join(folder, "ffmpeg")
    with open(path, "w") as f:
        f.write("#!%s\n" % sys.executable)
        f.write("import shutil, sys\n"
                "a = sys.argv\n"
                "shutil.copyfile(a[a.index('-i') + 1], a[-1])\n"
                "sys.stderr.write('bench: utime=0.001s stime=0.000s rtime=0.250s\\n')\n")
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def peers_round_trip(q, folder):
    """Every ffmpeg peer's formats through a copying ffmpeg give back the
    frames exactly (16-bit) or within the 8-bit step: the planes go out and
    come back to their own CFA sites."""
    fake_ffmpeg(folder)
    os.environ["PATH"] = folder + os.pathsep + os.environ["PATH"]
    frames = np.stack([mosaic(10 + i) for i in range(5)])
    for peer in q.make_peers() + [q.FLOOR]:
        if not isinstance(peer, q.FfmpegPeer):
            continue
        out, seconds = peer.run(frames, 1.0, BITS, WHITE, 1, folder)
        if peer.pix_fmt == "gray":
            check(np.max(np.abs(out.astype(int) - frames)) <= 2, peer.name + ": 8-bit round trip")
        else:
            check(np.array_equal(out, frames), peer.name + ": exact round trip through " + peer.pix_fmt)
        check(abs(seconds - 1.0) < 1e-9, peer.name + ": ffmpeg's own time summed over the four planes", seconds)
        check(not [n for n in os.listdir(folder) if n.startswith("plane")], peer.name + ": plane files removed")


def sweeps(q):
    # (what, peak of the score, multipliers, limits, strength the sweep must pick, most evaluations)
    cases = [
        ("peak inside the grid", 2.0, [0.5, 1, 2, 4, 8], (0, 100), 2.0, 5),
        ("peak past the top end: the grid grows until the best is inside", 20.0, [0.5, 1, 2, 4, 8], (0, 100), 16.0, 7),
        ("peak below the bottom end", 0.2, [0.5, 1, 2, 4, 8], (0, 100), 0.25, 7),
        ("limit at the top: no endless growth", 500.0, [0.5, 1, 2, 4, 8], (0, 10), 10.0, 6),
    ]
    for what, peak, grid, (lo, hi), want, most in cases:
        evaluated = []

        def evaluate(strengths):
            evaluated.extend(strengths)
            return [-abs(math.log(s / peak)) for s in strengths]

        best, scores = q.sweep(evaluate, grid, 2.0, lambda m: min(max(m, lo), hi))
        check(best == want, what + ": best", (best, scores))
        check(len(evaluated) == len(set(evaluated)) and len(evaluated) <= most, what + ": each strength once",
              evaluated)


def make_run(folder, frames=3, width=32, height=16):
    os.makedirs(os.path.join(folder, "frames"))
    rng = np.random.default_rng(5)
    entries = []
    for i in range(frames):
        clean = np.full((height, width), 400, dtype=np.uint16)
        noisy = clean + rng.integers(-20, 21, clean.shape).astype(np.uint16)
        output = clean.copy()
        output[2:4, 4:8] += 10  # wrong only inside the object's rectangle
        for kind, frame in (("clean", clean), ("noisy", noisy), ("output", output)):
            frame.astype("<u2").tofile(os.path.join(folder, "frames", "%s_%04d.raw" % (kind, i)))
        entries.append({"index": i, "object": {"x": 4, "y": 2, "width": 4, "height": 2}})
    summary = {"width": width, "height": height, "bits": BITS, "black_level": BLACK, "white_level": WHITE,
               "cfa": "rggb", "per_frame": entries, "processMs": {"median": 1.5}}
    with open(os.path.join(folder, "summary.json"), "w") as f:
        json.dump(summary, f)


def run_folder(q, folder):
    make_run(folder)
    run = q.Run(folder)
    check((run.count, run.width, run.height, run.black, run.white) == (3, 32, 16, BLACK, WHITE), "run geometry")
    rows = q.measure(run, run.frames("output"))
    check(len(rows) == 3, "a figure per frame")
    # 8 of 512 samples off by 10: MSE 1.5625; inside the 4 x 2 crop every sample is.
    check(abs(rows[0]["psnr"] - 10 * math.log10(PEAK**2 / 1.5625)) < 1e-9, "frame PSNR", rows[0])
    check(abs(rows[0]["object_psnr"] - 10 * math.log10(PEAK**2 / 100.0)) < 1e-9, "object PSNR on its crop", rows[0])
    # The sweep's crop is measured against the same crop of the clean frame.
    x, y, w, h = q.centre_crop(run.width, run.height)
    check((x, y, w, h) == (8, 4, 16, 8), "the middle half, on whole 2 x 2 cells", (x, y, w, h))
    outside = q.measure(run, run.frames("output")[:, y : y + h, x : x + w], False, (x, y, w, h))
    check(outside[0]["psnr"] == math.inf and outside[0]["object_psnr"] is None, "the error lies outside the crop",
          outside[0])
    inside = q.measure(run, run.frames("output")[:, 2:10, 4:20], False, (4, 2, 16, 8))
    check(abs(inside[0]["psnr"] - 10 * math.log10(PEAK**2 / (800.0 / 128))) < 1e-9, "a crop holding the error",
          inside[0])
    with open(run.path("noisy", 1), "ab") as f:
        f.write(b"\0\0")
    try:
        run.frame("noisy", 1)
        check(False, "a frame file of the wrong size is refused")
    except RuntimeError as error:
        check("noisy_0001.raw" in str(error), "the refusal names the file", error)


def table(q, path, folder):
    cell = {"psnr": 30.0, "ssim": 0.8, "object_psnr": 29.0, "ms": 12.5, "scenes": {}}
    results = {
        "geometry": {"width": 1920, "height": 1080, "bits": 10, "black_level": 64, "white_level": 1023, "cfa": "rggb"},
        "scenes": [{"name": "flower", "photo": "flower.png"}],
        "isos": [400, 1600],
        "frames": 30,
        "sweep": {"scenes": 1, "frames": 6, "points": 5, "score": "mean PSNR"},
        "timing": {"frames": 8, "large_geometry": [4096, 2304], "large_iso": 1600, "large_error": None,
                   "pelorix_statistic": "median", "ffmpeg_floor": {"iso": {"400": 3.0, "1600": 3.1}, "large": 20.0},
                   "cores": 15, "paths": {"memcpy": 0.5, "pool": 30.5, "gpu_arm": 20.0}},
        "methods": [
            {"method": "input", "label": "noisy input", "input": "-", "iso": {"400": dict(cell), "1600": dict(cell)},
             "ms_large": None},
            {"method": "hqdn3d", "label": "ffmpeg hqdn3d", "input": "16-bit", "ms_large": 61.0,
             "iso": {"400": dict(cell, psnr=33.25, setting="hqdn3d=4", sweep=[[2.0, 32.0], [4.0, 33.0]]),
                     "1600": {"error": "ffmpeg hqdn3d failed:\nbad option", "scenes": {}}}},
        ],
        "failures": ["hqdn3d ISO 1600: ffmpeg hqdn3d failed:\nbad option"],
        "seconds": 100.0,
    }
    results_path = os.path.join(folder, "quality.json")
    with open(results_path, "w") as f:
        json.dump(q.finite(results), f, allow_nan=False)
    done = subprocess.run([sys.executable, path, "table", results_path], capture_output=True, text=True)
    out = done.stdout
    check(done.returncode == 0, "table re-renders", done.stderr)
    row = next((line for line in out.splitlines() if line.startswith("ffmpeg hqdn3d")), "")
    check("33.25" in row and "FAILED" in row and "61.0" in row, "peer row", out)
    noisy = next((line for line in out.splitlines() if line.startswith("noisy input")), "")
    check("30.00" in noisy and "12.5" not in noisy, "the input row has figures but no time", out)
    check("hqdn3d=4" in out and "tried 2:32.00, 4:33.00" in out, "the chosen setting and the sweep", out)
    check("FAILED:\n  hqdn3d ISO 1600: ffmpeg hqdn3d failed:" in out, "failures listed at the end", out)
    pool = next((line for line in out.splitlines() if "pool path" in line), "")
    check("30.5 ms" in pool and "61.0 x memcpy" in pool and "0.50 x the fastest peer" in pool,
          "the pool path beside memcpy and the fastest peer's large-frame time", out)
    check(re_line(out, r"as Qualcomm +not run"), "a path the benchmark did not give is said to be missing", out)
    check(q.finite({"a": [math.inf, 1.0]}) == {"a": [None, 1.0]}, "no infinity reaches the JSON")


def main():
    path = sys.argv[1]
    q = load(path)
    metrics(q)
    conversions(q)
    sweeps(q)
    with tempfile.TemporaryDirectory() as folder:
        peers_round_trip(q, folder)
    with tempfile.TemporaryDirectory() as folder:
        run_folder(q, os.path.join(folder, "run"))
    with tempfile.TemporaryDirectory() as folder:
        table(q, path, folder)
    print("ok")


if __name__ == "__main__":
    main()
