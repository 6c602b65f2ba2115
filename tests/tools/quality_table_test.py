"""scripts/quality's own code on small made-up frames: the figures every row
is measured with, the samples' way into the peers' formats and back, the
sweep, a run folder of the harness and its summary, and the table with a
failed peer. No peer runs: ffmpeg is stood in for by a copy that prints a
-benchmark line. ctest runs it with scripts/lib on the module path."""

import copy
import json
import math
import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from skimage.metrics import structural_similarity

from pelorix_quality import harness, metrics, peers, render, results, run, sweep
from pelorix_quality.stabilise import PoissonGaussian, Stabiliser

BLACK, WHITE, BITS = 64, 1023, 10
PEAK = WHITE - BLACK
HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "fixtures", "quality_summary.json")
QUALITY = os.path.join(HERE, "..", "..", "scripts", "lib", "quality.py")


def mosaic(seed, height=48, width=64):
    """A smooth scene with a level per CFA site, plus a little texture."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width]
    base = 300 + 200 * np.sin(x / 9.0) * np.cos(y / 7.0) + rng.normal(0, 8, (height, width))
    base[0::2, 1::2] += 60
    base[1::2, 1::2] -= 40
    return np.clip(np.rint(base), 0, WHITE).astype(np.uint16)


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


class MetricsTest(unittest.TestCase):
    def test_psnr_and_ssim_of_known_frames(self):
        clean = mosaic(1)
        one_plane = clean.copy()
        rng = np.random.default_rng(2)
        one_plane[1::2, 0::2] = np.clip(one_plane[1::2, 0::2] + rng.normal(0, 40, one_plane[1::2, 0::2].shape),
                                        0, WHITE)
        plane_ssim = structural_similarity(clean[1::2, 0::2], one_plane[1::2, 0::2], win_size=7,
                                           data_range=float(PEAK))
        # The distorted plane's SSIM must be low enough to show a wrong split.
        self.assertLess(plane_ssim, 0.9)
        mse = np.mean((clean.astype(float) - one_plane) ** 2)
        cases = [
            ("an offset of 3 everywhere: MSE 9 over black..white", clean + 3, 10 * math.log10(PEAK**2 / 9.0), None),
            ("identical frames", clean.copy(), math.inf, 1.0),
            # SSIM is the mean over the four phase planes, not of the mosaic.
            ("one phase plane distorted", one_plane, 10 * math.log10(PEAK**2 / mse), (3 + plane_ssim) / 4),
        ]
        for what, test, want_psnr, want_ssim in cases:
            with self.subTest(what):
                got_psnr, got_ssim = metrics.frame_metrics(clean, test, BLACK, WHITE)
                if math.isinf(want_psnr):
                    self.assertEqual(got_psnr, want_psnr)
                else:
                    self.assertAlmostEqual(got_psnr, want_psnr, delta=1e-9)
                if want_ssim is not None:
                    self.assertAlmostEqual(got_ssim, want_ssim, delta=1e-9)

    def test_centre_crop_is_the_middle_half_on_whole_cells(self):
        for size, want in (((32, 16), (8, 4, 16, 8)), ((1920, 1080), (480, 270, 960, 540)), ((36, 20), (8, 4, 18, 10))):
            with self.subTest(size=size):
                x, y, w, h = metrics.centre_crop(*size)
                self.assertEqual((x, y, w, h), want)
                self.assertEqual((x % 2, y % 2, w % 2, h % 2), (0, 0, 0, 0))


class ConversionsTest(unittest.TestCase):
    samples = np.arange(0, WHITE + 1, dtype=np.uint16).reshape(1, 32, 32)

    def test_16_bit_container_and_back_is_exact(self):
        for shift in (6, 5):
            with self.subTest(shift=shift):
                back = peers.from_16(peers.to_16(self.samples, shift), shift, WHITE)
                np.testing.assert_array_equal(back, self.samples)

    def test_16_bit_back_rounds_to_nearest_and_clamps_at_white(self):
        # A peer may hand back values between the shifted steps or above white.
        got = peers.from_16(np.array([65535, 32 * 64 + 31, 32 * 64 + 32], dtype=np.uint16), 6, WHITE)
        self.assertEqual(got.tolist(), [WHITE, 32, 33])

    def test_8_bit_spans_black_to_white_and_comes_back_within_half_a_step(self):
        eight = peers.to_8(self.samples, BLACK, WHITE).ravel()
        # Every 8-bit step lies on the signal: black is 0, white 255, and
        # what lies below black (noise) is clipped to 0.
        self.assertEqual((eight[BLACK], eight[WHITE]), (0, 255))
        self.assertEqual(eight[BLACK - 1], 0)
        self.assertEqual(eight[(BLACK + WHITE) // 2 + 1], 128)
        signal = self.samples[self.samples >= BLACK]
        back = peers.from_8(peers.to_8(signal, BLACK, WHITE), BLACK, WHITE).astype(int)
        self.assertLessEqual(np.max(np.abs(back - signal)), math.ceil(PEAK / 255.0 / 2))

    def test_fractional_samples_keep_their_fractions(self):
        """Stabilised samples are fractions: they go out at the container's
        resolution and come back unrounded."""
        planes = np.array([[[100.25, 500.5, 1000.75]]])
        np.testing.assert_array_equal(peers.from_16(peers.to_16(planes, 6), 6, WHITE, exact=True), planes)
        eight = peers.from_8(peers.to_8(planes, BLACK, WHITE), BLACK, WHITE, exact=True)
        self.assertLessEqual(np.max(np.abs(eight - planes)), PEAK / 255.0 / 2)
        self.assertNotEqual(eight.dtype, np.uint16)


class PeersTest(unittest.TestCase):
    def test_every_ffmpeg_format_round_trips_to_its_own_sites(self):
        """Through a copying ffmpeg the frames come back exactly (16-bit) or
        within the 8-bit step: the planes go out and come back to their own
        CFA sites, and ffmpeg's own time is summed over the four planes."""
        frames = np.stack([mosaic(10 + i) for i in range(5)])
        with tempfile.TemporaryDirectory() as folder:
            fake_ffmpeg(folder)
            path = os.environ["PATH"]
            os.environ["PATH"] = folder + os.pathsep + path
            try:
                for peer in peers.make_peers() + [peers.FLOOR]:
                    if not isinstance(peer, peers.FfmpegPeer):
                        continue
                    with self.subTest(peer.name):
                        out, seconds = peer.run(frames, 1.0, BITS, BLACK, WHITE, 1, folder)
                        if peer.pix_fmt == "gray":
                            # The 8-bit formats start at black.
                            self.assertLessEqual(np.max(np.abs(out.astype(int) - np.maximum(frames, BLACK))), 2)
                            self.assertEqual(out.dtype, np.uint16)
                        else:
                            np.testing.assert_array_equal(out, frames)
                        self.assertAlmostEqual(seconds, 1.0, delta=1e-9)
                        self.assertEqual([n for n in os.listdir(folder) if n.startswith("plane")], [])
            finally:
                os.environ["PATH"] = path


    def test_a_stabilised_run_comes_back_in_sample_values(self):
        """Through a copying ffmpeg, stabilised planes go out as fractions
        in the peer's format and come back through each frame's inverse:
        whole samples again, close to the input (the inverse's correction,
        k / 4 at the fixture's ISO 1600, and the format's steps)."""
        with tempfile.TemporaryDirectory() as folder:
            make_run(os.path.join(folder, "run"))
            fake_ffmpeg(folder)
            source = harness.Run(os.path.join(folder, "run"))
            frames = source.frames("noisy")
            path = os.environ["PATH"]
            os.environ["PATH"] = folder + os.pathsep + path
            try:
                for peer in (peers.peer_by_name("atadenoise"), peers.peer_by_name("nlmeans")):
                    with self.subTest(peer.name):
                        out, _ = run.run_peer(peer, source, frames, 1.0, True, 1, folder)
                        self.assertEqual((out.dtype, out.shape), (np.uint16, frames.shape))
                        diff = out.astype(int) - frames
                        # Half an 8-bit step of the stabilised range is about
                        # 2.5 samples at the fixture's level of 400.
                        self.assertLessEqual(np.max(np.abs(diff)), 3 if peer.pix_fmt == "gray" else 1)
                        self.assertLess(abs(float(np.mean(diff))), 1.0)
            finally:
                os.environ["PATH"] = path

    def test_the_peers_are_named_for_what_they_run(self):
        """bm3d with group=1 matches no blocks and says so; the bm3d row
        matches, on 8-bit samples with an explicit threshold."""
        by_name = {p.name: p for p in peers.make_peers()}
        unmatched, matched = by_name["bm3d-group1"], by_name["bm3d"]
        self.assertIn("group=1", unmatched.describe(10.0))
        self.assertIn("no matching", unmatched.label)
        text = matched.describe(matched.strength(1.0, 20.0, BITS, BLACK, WHITE))
        group = int(re.search(r"group=(\d+)", text).group(1))
        thmse = float(re.search(r"thmse=([0-9.e+]+)", text).group(1))
        self.assertGreater(group, 1)
        self.assertEqual(matched.pix_fmt, "gray")
        # Two 16 x 16 blocks of the same content differ by twice the noise
        # variance a sample: the threshold is that, in 8-bit steps.
        self.assertAlmostEqual(thmse, 2 * 256 * (20.0 * 255 / PEAK) ** 2, delta=1.0)


class StabiliseTest(unittest.TestCase):
    """The generalised Anscombe transform and the closed form of its exact
    unbiased inverse, on values worked by hand and on a noisy sample drawn
    as the harness draws it (docs/noise-model.md)."""

    def test_forward_and_inverse_against_their_closed_forms(self):
        # pure(4) = 4 + sqrt(3/2)/16 - 11/128 + 5 sqrt(3/2)/512 - 1/8 = 3.8775695...
        pure4 = 4 + math.sqrt(1.5) / 16 - 11 / 128 + 5 * math.sqrt(1.5) / 512 - 0.125
        # (what, k, b, x, forward(x), d, inverse(d))
        cases = [
            ("b >= 0: Gaussian variance b", 2.0, 1.0, 10.0, math.sqrt(22.5), 4.0, 2 * (pure4 - 1 / 4)),
            ("b < 0: the Poisson part starts at -b / k", 2.0, -1.0, 10.0, math.sqrt(20.5), 4.0, 2 * pure4 + 0.5),
            ("a large count: nearly the algebraic inverse", 0.5, 0.0, 400.0, 4 * math.sqrt(200.0 + 3 / 32),
             80.0, 0.5 * (1600 + math.sqrt(1.5) / 320 - 11 / 51200 + 5 * math.sqrt(1.5) / 4096000 - 0.125)),
            ("below the closed form's range: the lowest value", 2.0, -1.0, 0.0, math.sqrt(0.5), 1.0, 0.5),
            ("a root below zero gives 0", 2.0, -20.0, 1.0, 0.0, 0.5, 10.0),
        ]
        for what, k, b, x, want_d, d, want_x in cases:
            with self.subTest(what):
                model = PoissonGaussian.of_model(k, b, extra_variance=0.0)
                self.assertAlmostEqual(float(model.forward(x)), want_d, delta=1e-9)
                self.assertAlmostEqual(float(model.inverse(d)), want_x, delta=1e-9)

    def test_the_inverse_is_unbiased_on_poisson_gaussian_samples(self):
        """Mean of the transformed noisy samples, taken back: the exact
        inverse lands on the level, the algebraic one misses by about k / 4;
        and the noise is unit variance at every level."""
        rng = np.random.default_rng(7)
        # The shipped model at ISO 400, 1600 and 6400 (docs/noise-model.md), low levels of 10 bits.
        for k, b in ((0.4470, -0.3330), (1.7957, -0.7556), (7.1904, 9.0739)):
            model = PoissonGaussian.of_model(k, b)
            for x in (64.0, 100.0, 200.0):
                with self.subTest(k=k, x=x):
                    n = 200000
                    if b >= 0:
                        z = k * rng.poisson(x / k, n) + rng.normal(0.0, math.sqrt(b), n)
                    else:
                        z = -b / k + k * rng.poisson((x + b / k) / k, n)
                    d = model.forward(np.rint(z))
                    self.assertAlmostEqual(float(np.std(d)), 1.0, delta=0.02)
                    self.assertLess(abs(float(model.inverse(np.mean(d))) - x), 0.1 + 0.02 * k)
                    if k > 1:
                        self.assertGreater(abs(float(model.algebraic_inverse(np.mean(d))) - x), 0.2 * k)

    def test_a_video_maps_onto_black_to_white_and_back(self):
        """Frames of different k and b share one map over black..white; a
        frame taken there and back is the frame again."""
        stabiliser = Stabiliser.of_frames([7.1904, 0.4470], [9.0739, -0.3330], BLACK, WHITE)
        frames = np.stack([mosaic(3), mosaic(4)])
        forward = stabiliser.forward(frames)
        self.assertGreaterEqual(forward.min(), BLACK)
        self.assertLessEqual(forward.max(), WHITE)
        # The quieter frame reaches both ends: its 0 and its white give the
        # lowest and the highest transformed values, and one transformed
        # step (the noise) is the same number of samples in every frame.
        ends = stabiliser.forward(np.array([[[0.0, WHITE]], [[0.0, WHITE]]]))
        self.assertAlmostEqual(float(ends[1, 0, 0]), BLACK, delta=1e-9)
        self.assertAlmostEqual(float(ends[1, 0, 1]), WHITE, delta=1e-9)
        self.assertTrue(BLACK < ends[0, 0, 0] < ends[0, 0, 1] < WHITE)
        quiet = stabiliser.models[1]
        self.assertAlmostEqual(stabiliser.sigma, PEAK / float(quiet.forward(WHITE) - quiet.forward(0.0)), delta=1e-9)
        # Back through the map, each frame meets its own model's inverse.
        back = stabiliser.inverse(forward)
        self.assertEqual(back.dtype, np.uint16)
        for i, model in enumerate(stabiliser.models):
            np.testing.assert_array_equal(back[i], np.clip(np.rint(model.inverse(model.forward(frames[i]))), 0, WHITE))
        # The quiet frame's levels come back within a sample (its inverse's
        # bias correction is small there).
        self.assertLessEqual(np.max(np.abs(back[1].astype(int) - frames[1])), 1)

    def test_a_video_under_a_k_ramp_can_keep_its_levels(self):
        """The level-kept map: each frame's transform scaled by
        sqrt(k / k_ref), a level in the same place in both frames."""
        stabiliser = Stabiliser.of_frames([7.1904, 0.4470], [9.0739, -0.3330], BLACK, WHITE, keep_level=True)
        ends = stabiliser.forward(np.array([[[0.0, WHITE]], [[0.0, WHITE]]]))
        # The ends: the quiet frame's 0 (its root is below zero there) and
        # the noisy frame's white, which its 3/8 k and b / k take further.
        self.assertAlmostEqual(float(ends[1, 0, 0]), BLACK, delta=1e-9)
        self.assertAlmostEqual(float(ends[0, 0, 1]), WHITE, delta=1e-9)
        self.assertTrue(BLACK < ends[0, 0, 0] < ends[1, 0, 1] < WHITE)
        noisy, quiet = stabiliser.models
        ref = math.sqrt(noisy.k * quiet.k)
        self.assertEqual(stabiliser.gains, [math.sqrt(noisy.k / ref), math.sqrt(quiet.k / ref)])
        self.assertAlmostEqual(stabiliser.sigma, PEAK / (float(noisy.forward(WHITE)) * stabiliser.gains[0]),
                               delta=1e-9)
        # A level within a few samples of the same place in both frames (the
        # equal-noise map puts them 4 times apart), the noisy frame's noise 4
        # times the quiet one's.
        level = stabiliser.forward(np.full((2, 1, 1), 500.0))
        self.assertLess(abs(float(level[0, 0, 0] - level[1, 0, 0])), 5.0)
        self.assertAlmostEqual(stabiliser.noise(0) / stabiliser.noise(1), math.sqrt(noisy.k / quiet.k), delta=1e-9)
        frames = np.stack([mosaic(3), mosaic(4)])
        back = stabiliser.inverse(stabiliser.forward(frames))
        for i, model in enumerate(stabiliser.models):
            np.testing.assert_array_equal(back[i], np.clip(np.rint(model.inverse(model.forward(frames[i]))), 0, WHITE))
        # With one k both maps are the plain one.
        same = [Stabiliser.of_frames([1.7957] * 2, [-0.7556] * 2, BLACK, WHITE, keep) for keep in (False, True)]
        np.testing.assert_array_equal(same[0].forward(frames), same[1].forward(frames))


class ChoiceTest(unittest.TestCase):
    """The better of a peer's plain and stabilised runs counts, is marked,
    and both show under Settings."""

    @staticmethod
    def cell(psnr, setting, error=None):
        return results.Cell(psnr=psnr, ssim=0.9, object_psnr=30.0, setting=setting, sweep=[[1.0, psnr or 0.0]],
                            error=error)

    def test_the_better_run_counts(self):
        # (what, plain PSNR, stabilised PSNR, plain error, stabilised error, the one that counts)
        cases = [
            ("stabilised better", 33.0, 34.0, None, None, "stabilised"),
            ("plain better", 34.0, 33.0, None, None, "plain"),
            ("a tie keeps plain", 33.0, 33.0, None, None, "plain"),
            ("plain failed", None, 33.0, "ffmpeg failed", None, "stabilised"),
            ("stabilised failed", 33.0, None, None, "ffmpeg failed", "plain"),
        ]
        for what, p, s, pe, se, want in cases:
            with self.subTest(what):
                plain, stabilised = self.cell(p, "plain=%s" % p, pe), self.cell(s, "stab=%s" % s, se)
                chosen = run.choose(plain, stabilised)
                self.assertIs(chosen, stabilised if want == "stabilised" else plain)
                self.assertEqual(chosen.stabilised, want == "stabilised")
                self.assertIs(chosen.other, plain if want == "stabilised" else stabilised)

    def test_both_failed_is_a_failed_cell(self):
        chosen = run.choose(self.cell(None, "a", "plain broke"), self.cell(None, "b", "stabilised broke"))
        self.assertEqual(chosen.error, "plain broke")

    def test_the_table_marks_the_stabilised_run_and_lists_both(self):
        data = table_results()
        plain = self.cell(33.25, "hqdn3d=4")
        stabilised = self.cell(34.5, "hqdn3d=0.7")
        data.methods[1].iso["400"] = run.choose(plain, stabilised)
        data.methods[1].iso["400"].ms = 12.5
        for out in (render.render_table(data),
                    render.render_table(results.Results.from_json(json.loads(json.dumps(data.to_json()))))):
            row = next(line for line in out.splitlines() if line.startswith("ffmpeg hqdn3d"))
            self.assertRegex(row, r"\| +34\.50v ")
            noisy = next(line for line in out.splitlines() if line.startswith("noisy input"))
            self.assertNotRegex(noisy, r"\d[v]")
            self.assertRegex(out, r"ISO 400 +plain +hqdn3d=4 +-> 33\.25 dB +tried")
            self.assertRegex(out, r"stabilised +hqdn3d=0\.7 +-> 34\.50 dB, counts +tried")
            self.assertIn("v = the peer's run on variance-stabilised samples", out)
        data.methods[1].iso["400"] = run.choose(self.cell(35.0, "hqdn3d=4"), self.cell(34.5, "hqdn3d=0.7"))
        row = next(line for line in render.render_table(data).splitlines() if line.startswith("ffmpeg hqdn3d"))
        self.assertRegex(row, r"\| +35\.00  ")


class SweepTest(unittest.TestCase):
    def test_the_grid_finds_the_peak_and_grows_past_a_winning_end(self):
        # (what, peak of the score, multipliers, limits, strength the sweep must pick, most evaluations)
        cases = [
            ("peak inside the grid", 2.0, [0.5, 1, 2, 4, 8], (0, 100), 2.0, 5),
            ("peak past the top end: the grid grows until the best is inside", 20.0, [0.5, 1, 2, 4, 8], (0, 100),
             16.0, 7),
            ("peak below the bottom end", 0.2, [0.5, 1, 2, 4, 8], (0, 100), 0.25, 7),
            ("limit at the top: no endless growth", 500.0, [0.5, 1, 2, 4, 8], (0, 10), 10.0, 6),
        ]
        for what, peak, grid, (lo, hi), want, most in cases:
            with self.subTest(what):
                evaluated = []

                def evaluate(strengths):
                    evaluated.extend(strengths)
                    return [-abs(math.log(s / peak)) for s in strengths]

                best, scores = sweep.sweep(evaluate, grid, 2.0, lambda m: min(max(m, lo), hi))
                self.assertEqual(best, want, scores)
                self.assertEqual(len(evaluated), len(set(evaluated)), "each strength once")
                self.assertLessEqual(len(evaluated), most)


class PhotoScenesTest(unittest.TestCase):
    def test_scenes_are_named_by_file_and_a_shared_name_is_refused(self):
        self.assertEqual(run.photo_scenes(["/a/flower.png", "/b/boats.jpg"]),
                         [("flower", "/a/flower.png"), ("boats", "/b/boats.jpg")])
        with self.assertRaises(SystemExit) as caught:
            run.photo_scenes(["/x/2560x1600.jpg", "/y/2560x1600.jpg"])
        self.assertIn("/x/2560x1600.jpg, /y/2560x1600.jpg", str(caught.exception))


class SummaryTest(unittest.TestCase):
    """summary.json as docs/harness.md lays it out (a real run's file)."""

    def test_reads_the_documented_members(self):
        s = harness.Summary.load(SUMMARY)
        self.assertEqual((s.width, s.height, s.bits, s.black_level, s.white_level, s.cfa),
                         (256, 128, 10, 64, 1023, "rggb"))
        self.assertEqual([f.index for f in s.frames], [0, 1, 2])
        self.assertEqual(s.frames[1].object, (112, 48, 32, 32))
        self.assertEqual((s.frames[0].iso, s.frames[0].k, s.frames[0].b), (1600, 1.7956543, -0.755615234))
        self.assertEqual(s.process_ms_median, 1.432)
        self.assertEqual(s.means["psnr_in"], 32.9911)

    def test_a_frame_without_an_object_has_none(self):
        with open(SUMMARY) as f:
            data = json.load(f)
        del data["per_frame"][2]["object"]
        s = harness.Summary.from_json(data)
        self.assertIsNone(s.frames[2].object)
        self.assertIsNotNone(s.frames[1].object)

    def test_the_old_camel_case_members_are_not_read(self):
        with open(SUMMARY) as f:
            data = json.load(f)
        data["processMs"] = data.pop("process_ms")
        for entry in data["per_frame"]:
            entry["intK"] = entry.pop("int_k")
        self.assertIsNone(harness.Summary.from_json(data).process_ms_median)


def make_run(folder, frames=3, width=32, height=16):
    """A run folder: frames of a flat 400 with noise, an output wrong only
    inside the object's rectangle, and the fixture's summary of that
    geometry."""
    os.makedirs(os.path.join(folder, "frames"))
    rng = np.random.default_rng(5)
    with open(SUMMARY) as f:
        summary = json.load(f)
    entry = summary["per_frame"][0]
    summary["per_frame"] = []
    for i in range(frames):
        clean = np.full((height, width), 400, dtype=np.uint16)
        noisy = clean + rng.integers(-20, 21, clean.shape).astype(np.uint16)
        output = clean.copy()
        output[2:4, 4:8] += 10
        for kind, frame in (("clean", clean), ("noisy", noisy), ("output", output)):
            frame.astype("<u2").tofile(os.path.join(folder, "frames", "%s_%04d.raw" % (kind, i)))
        summary["per_frame"].append(dict(copy.deepcopy(entry), index=i, object={"x": 4, "y": 2, "width": 4,
                                                                                 "height": 2}))
    summary.update(width=width, height=height)
    summary["geometry"].update(width=width, height=height, stride=width, slice_height=height)
    with open(os.path.join(folder, "summary.json"), "w") as f:
        json.dump(summary, f)


class RunFolderTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.scratch.name, "run")
        make_run(self.folder)
        self.run = harness.Run(self.folder)

    def tearDown(self):
        self.scratch.cleanup()

    def test_geometry_and_frames(self):
        self.assertEqual((self.run.count, self.run.width, self.run.height, self.run.black, self.run.white),
                         (3, 32, 16, BLACK, WHITE))

    def test_frame_and_object_figures(self):
        rows = harness.measure(self.run, self.run.frames("output"))
        self.assertEqual(len(rows), 3)
        # 8 of 512 samples off by 10: MSE 1.5625; inside the 4 x 2 crop every sample is.
        self.assertAlmostEqual(rows[0].psnr, 10 * math.log10(PEAK**2 / 1.5625), delta=1e-9)
        self.assertAlmostEqual(rows[0].object_psnr, 10 * math.log10(PEAK**2 / 100.0), delta=1e-9)

    def test_a_crop_is_measured_against_the_same_crop_of_the_clean_frame(self):
        x, y, w, h = metrics.centre_crop(self.run.width, self.run.height)
        outside = harness.measure(self.run, self.run.frames("output")[:, y : y + h, x : x + w], False, (x, y, w, h))
        self.assertEqual((outside[0].psnr, outside[0].object_psnr), (math.inf, None))
        inside = harness.measure(self.run, self.run.frames("output")[:, 2:10, 4:20], False, (4, 2, 16, 8))
        self.assertAlmostEqual(inside[0].psnr, 10 * math.log10(PEAK**2 / (800.0 / 128)), delta=1e-9)

    def test_a_frame_file_of_the_wrong_size_is_refused_by_name(self):
        with open(self.run.path("noisy", 1), "ab") as f:
            f.write(b"\0\0")
        with self.assertRaisesRegex(RuntimeError, "noisy_0001.raw"):
            self.run.frame("noisy", 1)


def table_results():
    cell = results.Cell(psnr=30.0, ssim=0.8, object_psnr=29.0, ms=12.5)
    return results.Results(
        geometry=results.Geometry(width=1920, height=1080, bits=10, black_level=64, white_level=1023, cfa="rggb"),
        scenes=[results.Scene(name="flower", photo="flower.png")],
        isos=[400, 1600],
        frames=30,
        sweep=results.SweepInfo(scenes=1, frames=6, points=5),
        timing=results.TimingInfo(frames=8, repeats=1, large_geometry=[4096, 2304], large_iso=1600,
                                  pelorix_statistic="median",
                                  ffmpeg_floor=results.FfmpegFloor(iso={"400": 3.0, "1600": 3.1}, large=20.0),
                                  cores=15,
                                  paths=results.DenoisePaths(ms={"memcpy": 0.5, "pool": 30.5, "gpu_arm": 20.0})),
        methods=[
            results.Method(method="input", label="noisy input", input="-",
                           iso={"400": copy.deepcopy(cell), "1600": copy.deepcopy(cell)}),
            results.Method(method="hqdn3d", label="ffmpeg hqdn3d", input="16-bit", ms_large=61.0,
                           ms_large_filter=61.0 - 25.0,
                           iso={"400": results.Cell(psnr=33.25, ssim=0.8, object_psnr=math.inf, ms=12.5,
                                                    setting="hqdn3d=4", sweep=[[2.0, 32.0], [4.0, 33.0]]),
                                "1600": results.Cell(error="ffmpeg hqdn3d failed:\nbad option")}),
            # Slower than hqdn3d as run, faster by its filter's own work.
            results.Method(method="atadenoise", label="ffmpeg atadenoise", input="16-bit gray", ms_large=70.0,
                           ms_large_filter=50.0, iso={"400": copy.deepcopy(cell), "1600": copy.deepcopy(cell)}),
        ],
        failures=["hqdn3d ISO 1600: ffmpeg hqdn3d failed:\nbad option"],
        seconds=100.0,
    )


class TableTest(unittest.TestCase):
    def check_table(self, out):
        lines = out.splitlines()
        row = next((line for line in lines if line.startswith("ffmpeg hqdn3d")), "")
        self.assertTrue("33.25" in row and "FAILED" in row and "61.0" in row, out)
        noisy = next((line for line in lines if line.startswith("noisy input")), "")
        self.assertTrue("30.00" in noisy and "12.5" not in noisy, "the input row has figures but no time\n" + out)
        self.assertIn("hqdn3d=4", out)
        self.assertIn("tried 2:32.00, 4:33.00", out)
        self.assertIn("FAILED:\n  hqdn3d ISO 1600: ffmpeg hqdn3d failed:", out)
        pool = next((line for line in lines if "pool path" in line), "")
        self.assertTrue("30.5 ms" in pool and "61.0 x memcpy" in pool and "0.50 x the fastest peer" in pool, out)
        # hqdn3d's 36.0 ms of filter work, not atadenoise's 50.0 or a run's 61.0.
        self.assertIn("0.85 x its filter time", pool, out)
        ata = next((line for line in lines if line.startswith("ffmpeg atadenoise")), "")
        self.assertTrue(re.search(r"70\.0 +50\.0$", ata), out)
        self.assertTrue(any(re.search(r"as Qualcomm +not run", line) for line in lines),
                        "a path the benchmark did not give is said to be missing\n" + out)

    def test_rendered_from_the_results(self):
        self.check_table(render.render_table(table_results()))

    def test_quality_json_round_trips_and_the_table_command_prints_it(self):
        data = table_results().to_json()
        # No infinity reaches the JSON.
        self.assertIsNone(data["methods"][1]["iso"]["400"]["object_psnr"])
        self.assertEqual(results.Results.from_json(json.loads(json.dumps(data))).to_json(), data)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "quality.json")
            with open(path, "w") as f:
                json.dump(data, f, allow_nan=False)
            done = subprocess.run([sys.executable, QUALITY, "table", path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.check_table(done.stdout)

    def test_a_member_the_results_do_not_have_is_refused(self):
        data = table_results().to_json()
        data["methods"][0]["isos"] = {}
        with self.assertRaisesRegex(ValueError, "isos"):
            results.Results.from_json(data)


def make_ramp_run(folder, ks, b=4.0, level=500, width=64, height=32):
    """A run folder of a flat frame under an exposure ramp: frame i drawn
    with k = ks[i] and b (Poisson-Gaussian, rounded as the harness rounds),
    and a summary that gives each frame its own k and b."""
    os.makedirs(os.path.join(folder, "frames"))
    rng = np.random.default_rng(11)
    with open(SUMMARY) as f:
        summary = json.load(f)
    entry = summary["per_frame"][0]
    summary["per_frame"] = []
    clean = np.full((height, width), level, dtype=np.uint16)
    for i, k in enumerate(ks):
        noisy = k * rng.poisson(level / k, clean.shape) + rng.normal(0.0, math.sqrt(b), clean.shape)
        noisy = np.clip(np.rint(noisy), 0, WHITE).astype(np.uint16)
        for kind, frame in (("clean", clean), ("noisy", noisy), ("output", clean)):
            frame.astype("<u2").tofile(os.path.join(folder, "frames", "%s_%04d.raw" % (kind, i)))
        summary["per_frame"].append(dict(copy.deepcopy(entry), index=i, k=k, b=b))
    summary.update(width=width, height=height)
    with open(os.path.join(folder, "summary.json"), "w") as f:
        json.dump(summary, f)


class RampStabiliseTest(unittest.TestCase):
    def test_each_frame_of_a_ramp_is_stabilised_with_its_own_k_and_b(self):
        """Under an auto-exposure ramp k grows 16 times over the run: the
        map the peers get from a run's summary takes each frame's k and b,
        so its noise and level are known in every frame and its inverse
        brings every frame back."""
        ks = [0.45, 0.9, 1.8, 3.6, 7.2]
        with tempfile.TemporaryDirectory() as scratch:
            folder = os.path.join(scratch, "run")
            make_ramp_run(folder, ks)
            ramp = harness.Run(folder)
            noisy = ramp.frames("noisy")
            maps = {keep: run.stabiliser_of(ramp, keep) for keep in (False, True)}
        for keep_level, stabiliser in maps.items():
            with self.subTest(keep_level=keep_level):
                self.assertEqual([m.k for m in stabiliser.models], ks)
                planes = stabiliser.forward(noisy)
                # Within frame i the noise is what the map says of frame i:
                # the same in every frame, or (level kept) 4 times larger at
                # the end of the ramp than at its start.
                stds = [float(np.std(plane)) / stabiliser.noise(i) for i, plane in enumerate(planes)]
                for i, std in enumerate(stds):
                    self.assertAlmostEqual(std, 1.0, delta=0.06, msg="frame %d: %s" % (i, stds))
                self.assertAlmostEqual(stabiliser.noise(4) / stabiliser.noise(0), 4.0 if keep_level else 1.0,
                                       delta=1e-9)
                # The level kept: the same in every frame to a third of the
                # noise (b / k moves it a little); the equal-noise map's falls
                # 4 times over the ramp.
                means = [float(np.mean(plane)) for plane in planes]
                if keep_level:
                    self.assertLess(max(means) - min(means), 0.3 * stabiliser.sigma, means)
                else:
                    self.assertGreater(means[0] - means[-1], 20 * stabiliser.sigma, means)
                # Back through each frame's own gain and model: the level
                # again, to three standard errors of a frame's mean (a wrong
                # gain or model misses by tens of samples).
                back = stabiliser.inverse(np.stack([np.full((2, 2), m) for m in means]))
                for i, k in enumerate(ks):
                    error = math.sqrt((k * 500 + 4.0) / noisy[i].size)
                    self.assertLessEqual(abs(int(back[i, 0, 0]) - 500), 0.5 + 3 * error,
                                         "frame %d: %s" % (i, back[:, 0, 0]))


class RampSweepTest(unittest.TestCase):
    def test_a_ramp_sweeps_both_maps_and_the_better_counts(self):
        """Stabilised under a K ramp both maps are swept, each around its
        own noise, and the better is named in the setting; at one k, or
        plain, one sweep."""
        quality = run.Quality.__new__(run.Quality)
        calls = []

        def sweep_map(peer, folders, sigma, stabilised, keep_level):
            calls.append((round(sigma, 6), stabilised, keep_level))
            score = {False: 33.0, True: 34.0}[keep_level] if stabilised else 32.0
            return sweep.SweepOutcome(strength=1.0, setting="s", sigma=sigma, scores=[(1.0, score), (2.0, 31.0)],
                                      keep_level=keep_level)

        quality.sweep_map = sweep_map
        with tempfile.TemporaryDirectory() as scratch:
            ramp, held = os.path.join(scratch, "ramp"), os.path.join(scratch, "held")
            make_ramp_run(ramp, [0.45, 0.9, 1.8, 3.6, 7.2])
            make_ramp_run(held, [1.8] * 5)
            level = run.stabiliser_of(harness.Run(ramp), True).sigma
            equal = run.stabiliser_of(harness.Run(ramp)).sigma
            self.assertNotAlmostEqual(level, equal, delta=0.1)
            best = quality.sweep_one(None, [ramp], equal, True)
            self.assertEqual(calls, [(round(equal, 6), True, False), (round(level, 6), True, True)])
            self.assertTrue(best.keep_level)
            self.assertEqual(best.setting, "s (level kept)")
            for folder, stabilised in ((held, True), (ramp, False)):
                calls.clear()
                best = quality.sweep_one(None, [folder], 5.0, stabilised)
                self.assertEqual(calls, [(5.0, stabilised, False)])
                self.assertEqual(best.setting, "s")


def video_results():
    """table_results() with video columns: handheld and colour-only object
    at both ISOs, and an auto-exposure ramp against the scene held at one
    ISO, the peer's held cell failed."""
    data = table_results()

    def cell(psnr, obj, stabilised=None, error=None):
        c = results.Cell(psnr=psnr, ssim=0.9, object_psnr=obj, setting=None if stabilised is None else "s=%g" % psnr,
                         error=error)
        if stabilised is not None:
            other = results.Cell(psnr=psnr - 0.5, object_psnr=obj, setting="other=%g" % psnr)
            c.stabilised, c.other = stabilised, other
        return c

    figures = {
        # kind, iso: (input, pelorix, hqdn3d)
        ("handheld", "400"): (cell(30.1, 29.1), cell(34.11, 33.12), cell(33.51, 32.52, True)),
        ("handheld", "1600"): (cell(25.1, 24.1), cell(30.21, 29.22), cell(29.61, 28.62, False)),
        ("colour", "400"): (cell(30.2, 29.2), cell(33.31, 27.32), cell(34.41, 33.42, True)),
        ("colour", "1600"): (cell(25.2, 24.2), cell(29.41, 24.42), cell(30.51, 29.52, False)),
        ("ae", "400:1600"): (cell(27.0, 26.0), cell(31.93, 30.0), cell(31.0, 30.0, True)),
        ("held", "800"): (cell(27.5, 26.5), cell(31.63, 30.5), cell(None, None, error="ffmpeg hqdn3d died")),
    }
    for (kind, iso), (noisy, ours, peer) in figures.items():
        data.video.append(results.VideoColumn(kind=kind, iso=iso, options=list(run.VIDEO_OPTIONS[kind]),
                                              cells={"input": noisy, "hqdn3d": peer}))
    # Ours sits between the input and the peer in the methods' order of the
    # table; the fixture's methods are input and hqdn3d only, so ours is added.
    data.methods.insert(1, results.Method(method="pelorix", label="pelorix (reference DSP library)", input="-",
                                          iso={"400": results.Cell(psnr=35.0), "1600": results.Cell(psnr=31.0)}))
    for col, (_, ours, _) in zip(data.video, figures.values()):
        col.cells["pelorix"] = ours
    return data


class VideoColumnsTest(unittest.TestCase):
    def test_the_ramp_and_its_geometric_mean_iso(self):
        # (what, frames' ISOs, ISO held at)
        cases = [
            ("a constant ISO", [1600] * 8, 1600),
            ("two decades: the middle one", [100, 10000], 1000),
            ("half the frames at each end", [400] * 3 + [6400] * 3, 1600),
            # Not the arithmetic mean (3400) nor the middle frame's ISO.
            ("ISO doubling each frame", [200, 400, 800, 1600, 3200], 800),
            ("a straight ramp: below its arithmetic mean, 3400", [400, 1257, 2114, 2971, 3829, 4686, 5543, 6400], 2588),
        ]
        for what, isos, want in cases:
            with self.subTest(what):
                self.assertEqual(run.geometric_mean_iso(isos), want)
        with self.assertRaises(ValueError):
            run.geometric_mean_iso([0, 400])
        self.assertEqual(run.ae_ramp([400, 1600, 6400]), "400:6400")
        self.assertEqual(run.ae_ramp([6400, 400]), "400:6400")
        self.assertIsNone(run.ae_ramp([1600]))

    def test_the_ramp_against_the_held_scene(self):
        data = video_results()
        self.assertAlmostEqual(results.ae_difference(data.video, "pelorix"), 0.30, delta=1e-9)
        self.assertAlmostEqual(results.ae_difference(data.video, "input"), -0.50, delta=1e-9)
        # A failed side, a method without a cell, or no held column: no figure.
        self.assertIsNone(results.ae_difference(data.video, "hqdn3d"))
        self.assertIsNone(results.ae_difference(data.video, "nlmeans"))
        self.assertIsNone(results.ae_difference([c for c in data.video if c.kind != "held"], "pelorix"))

    def test_the_video_columns_in_the_table(self):
        data = video_results()
        for out in (render.render_table(data),
                    render.render_table(results.Results.from_json(json.loads(json.dumps(data.to_json()))))):
            lines = out.splitlines()
            start = next(i for i, line in enumerate(lines) if line.startswith("Video scenes"))
            video = lines[start:]
            heads = [line for line in video if line.startswith("method")]
            self.assertRegex(heads[0], r"handheld 400 +\| handheld 1600 *$")
            self.assertRegex(heads[1], r"colour obj 400 +\| colour obj 1600 *$")
            self.assertRegex(heads[2], r"AE ramp 400:1600 \| held 800 +\| AE - held$")
            self.assertIn("--motion handheld", out)
            self.assertIn("ISO ramps 400:1600 over the 30 frames", out)
            ours = [line for line in video if line.startswith("pelorix (reference")]
            self.assertRegex(ours[0], r"\| +34\.11  +33\.12 \| +30\.21  +29\.22$")
            self.assertRegex(ours[1], r"\| +33\.31  +27\.32 \| +29\.41  +24\.42$")
            self.assertRegex(ours[2], r"\| +31\.93  +30\.00 \| +31\.63  +30\.50 \| +\+0\.30$")
            peer = [line for line in video if line.startswith("ffmpeg hqdn3d")]
            # The stabilised run is marked where it counts, not elsewhere.
            self.assertRegex(peer[0], r"\| +33\.51v +32\.52 \| +29\.61  +28\.62$")
            self.assertRegex(peer[2], r"\| +31\.00v +30\.00 \| FAILED +\| +-$")
            self.assertRegex(out, r"handheld 400 +stabilised s=33\.51 -> 33\.51 dB; plain other=33\.51 -> 33\.01 dB")
            self.assertRegex(out, r"held 800 +plain - -> failed")
        # The main table above is the one without video columns, line for line.
        plain = table_results()
        plain.methods.insert(1, data.methods[1])
        lines = render.render_table(data).splitlines()
        start = lines.index(next(line for line in lines if line.startswith("Video scenes")))
        self.assertEqual(lines[:start - 1], render.render_table(plain).splitlines()[:start - 1])
        self.assertNotIn("Video scenes", render.render_table(plain))


if __name__ == "__main__":
    unittest.main()
