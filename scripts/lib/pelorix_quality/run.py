"""The whole table: scenes, sweeps, every method on every frame, timing."""

import concurrent.futures as futures
import json
import math
import os
import shutil
import sys
import tempfile
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np

from .harness import Harness, Run, Summary, derived_config, measure, prepare_photos
from .metrics import FrameFigures, centre_crop, mean
from .peers import FLOOR, floor_of, floors_for, make_peers, peer_by_name
from .render import render_chart, render_table
from .results import (AE, COLOUR, HANDHELD, HELD, Agreement, Cell, DenoisePaths, FfmpegFloor, Geometry, Method,
                      Results, Scene, SceneFigures, SweepInfo, TimingInfo, VideoColumn)
from .stabilise import Stabiliser
from .sweep import SweepOutcome, grid_multipliers, sweep
from .timing import TIMING_GEOMETRY, MachineBusy, denoise_bench

ISOS = (400, 1600, 6400)
# The photos of the default run. libjxl-testdata's only natural photo as large
# as a 1920 x 1080 frame is the flower; its other photos are 500 pixels wide
# at most and would be scaled up four times, leaving no fine texture to lose.
# The wallpapers package ships full-size photographs (JPEG, converted to PNG
# for the harness).
PHOTOS = (
    ("flower", "/usr/share/libjxl-testdata/jxl/flower/flower.png"),
    ("boats", "/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg"),
    ("forest", "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg"),
)


# The video columns' scenes: pelorix-run's options beside those of the main
# table's (a slow pan with a moving photo patch, a fixed exposure). The held
# scene is the auto-exposure one at one ISO: the same exposure level (auto's
# default E is the fixed default), the same seed, so the same camera and noise
# draws.
VIDEO_OPTIONS = {
    HANDHELD: ("--motion", "handheld"),
    COLOUR: ("--object", "colour"),
    AE: ("--exposure", "auto"),
    HELD: (),
}
VIDEO_SEED = 100


def geometric_mean_iso(isos):
    """The ISO a ramp is compared at: the geometric mean of its frames'
    ISOs (noise variance grows about as the gain does, and PSNR goes with
    its logarithm), rounded to a whole ISO."""
    isos = [float(v) for v in isos]
    if not isos or min(isos) <= 0:
        raise ValueError("no geometric mean of ISOs %s" % isos)
    return int(round(math.exp(sum(math.log(v) for v in isos) / len(isos))))


def ae_ramp(isos):
    """The auto-exposure ramp over the table's ISOs, FROM:TO, or None with
    fewer than two."""
    low, high = min(isos), max(isos)
    return None if low == high else "%d:%d" % (low, high)


def group_name(group):
    """A column's name in the log: an ISO of the main table, or (kind, ISO)."""
    if isinstance(group, int):
        return "ISO %d" % group
    kind, iso = group
    return "%s ISO %s" % ({AE: "AE ramp"}.get(kind, kind), iso)


# A peer runs on the samples as they are and on variance-stabilised ones.
PLAIN, STABILISED = "plain", "stabilised"
VARIANTS = (PLAIN, STABILISED)


@dataclass
class PeerRun:
    """A peer's figures on a run's frames, and its time."""

    frames: List[FrameFigures]
    seconds: float
    wall: float
    count: int


# ---------------------------------------------------------------- jobs (run in worker processes)


def scratch():
    """A folder for the plane files, in memory where there is one: the
    ffmpeg figures include reading and writing them."""
    return tempfile.mkdtemp(prefix="pelorix-quality-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


def stabiliser_of(run, keep_level=False):
    """The run's stabilising map, from every frame's k and b in its summary
    (all of them, so that a sweep on the first frames and the final run on
    all share one map)."""
    frames = run.summary.frames
    return Stabiliser.of_frames([f.k for f in frames], [f.b for f in frames], run.black, run.white, keep_level)


def k_changes(run):
    """Whether k differs between the run's frames (an exposure ramp)."""
    return len({f.k for f in run.summary.frames}) > 1


def run_peer(peer, run, frames, strength, stabilised, threads, workdir, keep_level=False):
    """A peer's output of `frames` (the run's first ones, whole or cropped)
    and its own time: on the samples as they are or on stabilised ones,
    taken back through the unbiased inverse."""
    if not stabilised:
        return peer.run(frames, strength, run.bits, run.black, run.white, threads, workdir)
    stabiliser = stabiliser_of(run, keep_level)
    out, seconds = peer.run(stabiliser.forward(frames), strength, run.bits, run.black, run.white, threads, workdir)
    return stabiliser.inverse(out), seconds


def job_peer(peer_name, strength, run_folder, count, with_ssim, threads, crop=None, stabilised=False,
             keep_level=False):
    """Runs a peer on the first `count` frames of a run (or on their `crop`)
    and measures it."""
    peer = peer_by_name(peer_name)
    run = Run(run_folder)
    frames = run.frames("noisy", count)
    if crop:
        x, y, w, h = crop
        frames = np.ascontiguousarray(frames[:, y : y + h, x : x + w])
    workdir = scratch()
    try:
        begin = time.perf_counter()
        out, seconds = run_peer(peer, run, frames, strength, stabilised, threads, workdir, keep_level)
        wall = time.perf_counter() - begin
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return PeerRun(frames=measure(run, out, with_ssim, crop), seconds=seconds, wall=wall, count=len(frames))


def job_run_output(run_folder, kind):
    """The figures of a run's own frames: its output, or the noisy input."""
    run = Run(run_folder)
    return measure(run, [run.frame(kind, i) for i in range(run.count)])


def job_time_peer(peer_name, strength, run_folder, count, threads, stabilised=False, keep_level=False):
    """ms per frame of the peer's own work (the transform of stabilised
    samples is not counted, as the sample conversions are not)."""
    peer = peer_by_name(peer_name)
    run = Run(run_folder)
    frames = run.frames("noisy", count)
    workdir = scratch()
    try:
        _, seconds = run_peer(peer, run, frames, strength, stabilised, threads, workdir, keep_level)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 1000.0 * seconds / len(frames)


def worker_init():
    # One core per job: the pool runs as many jobs as there are workers.
    try:
        import cv2

        cv2.setNumThreads(1)
    except ImportError:
        pass


# ---------------------------------------------------------------- the run


STARTED = time.time()


def log(*words):
    print("==> [%4.0f s]" % (time.time() - STARTED), *words, file=sys.stderr, flush=True)


@dataclass
class Failed:
    """A sweep or a job that failed, with its reason."""

    error: str


@dataclass
class MethodTiming:
    """ms per frame of one method: at the table's geometry by ISO, and at
    the shipped geometry."""

    iso: Dict[int, float] = field(default_factory=dict)
    large: Optional[float] = None


@dataclass
class TimingPass:
    methods: Dict[str, MethodTiming]
    frames: int
    repeats: int
    large_iso: int
    large_error: Optional[str] = None
    pelorix_statistic: Optional[str] = None
    load: Optional[float] = None
    paths: Optional[DenoisePaths] = None


def process_ms(folder):
    """The library's per-call time around PelorixAlgoProcess: the median the
    run's summary gives."""
    return Summary.load(os.path.join(folder, "summary.json")).process_ms_median


def photo_scenes(paths):
    """Each --photo's scene, named by its file name without the extension:
    two of one name would write the same run folders, so they are refused."""
    scenes = [(os.path.splitext(os.path.basename(p))[0], p) for p in paths]
    names = [name for name, _ in scenes]
    for name in names:
        if names.count(name) > 1:
            raise SystemExit("quality: two photos make the scene %r (%s); give them distinct file names" % (
                name, ", ".join(p for n, p in scenes if n == name)))
    return scenes


class Quality:
    def __init__(self, args):
        self.args = args
        self.out = os.path.abspath(args.out)
        self.harness = Harness(args.harness, args.lib, args.dsp_lib)
        self.peers = [p for p in make_peers() if not args.peers or p.name in args.peers]
        if args.quick:
            self.frames, self.sweep_frames, self.points, self.time_frames, self.time_repeats = 8, 6, 3, 6, 1
        else:
            self.frames, self.sweep_frames, self.points, self.time_frames, self.time_repeats = 30, 8, 5, 6, 2
        if args.frames:
            self.frames = args.frames
        self.sweep_frames = min(self.sweep_frames, self.frames)
        photos = PHOTOS[:1] if args.quick else PHOTOS
        if args.photo:
            photos = photo_scenes(args.photo)
        self.photos = photos
        self.isos = args.iso or list(ISOS)
        self.pool = futures.ProcessPoolExecutor(max_workers=args.jobs, initializer=worker_init)
        self.width, self.height = args.width, args.height
        self.video = not getattr(args, "no_video", False)
        self.timed = not getattr(args, "no_timing", False)
        # The columns, each swept and tabulated on its own scenes: the main
        # table's ISOs, then the video columns (set once their scenes ran).
        self.groups = list(self.isos)

    def main(self):
        os.makedirs(self.out, exist_ok=True)
        started = time.time()
        photos = prepare_photos(self.photos, os.path.join(self.out, "photos"))
        config = derived_config(self.args.config, self.width, self.height,
                                os.path.join(self.out, "config-%dx%d.xml" % (self.width, self.height)))
        timing_config = derived_config(self.args.config, *TIMING_GEOMETRY,
                                       os.path.join(self.out, "config-%dx%d.xml" % TIMING_GEOMETRY))

        log("scenes: %d photos x %d ISOs%s, %d frames of %d x %d" % (
            len(photos), len(self.isos), " and the video scenes" if self.video else "", self.frames, self.width,
            self.height))
        try:
            runs = self.scenes(photos, config)
        except RuntimeError as error:
            # Without the scenes there is nothing to measure.
            self.pool.shutdown()
            print("quality: %s" % error, file=sys.stderr)
            return 1
        log("sweeps: %d peers x %d columns on the middle of the first %d frames of every scene" % (
            len(self.peers), len(self.groups), self.sweep_frames))
        sweeps = self.sweeps(runs)
        log("all frames: every method on every scene")
        rows = self.finals(runs, sweeps)
        cells = self.cells(rows, sweeps)
        if self.timed:
            log("timing, one job at a time")
            timing = self.timing(runs, photos, sweeps, cells, timing_config)
        else:
            timing = TimingPass(methods={name: MethodTiming() for name in
                                         ["pelorix"] + [f.name for f in floors_for(self.peers)] +
                                         [p.name for p in self.peers]}, frames=None, repeats=None, large_iso=None)
        self.pool.shutdown()

        results = self.results(photos, runs, rows, cells, timing, time.time() - started)
        path = os.path.join(self.out, "quality.json")
        with open(path, "w") as f:
            json.dump(results.to_json(), f, indent=1, allow_nan=False)
        text = render_table(results)
        with open(os.path.join(self.out, "quality.txt"), "w") as f:
            f.write(text)
        print(text)
        png = os.path.join(self.out, "quality.png")
        chart = render_chart(results, png)
        print("wrote:\n  %s\n  %s\n  %s" % (path, os.path.join(self.out, "quality.txt"), png if chart is True else
                                          "(no chart: %s)" % chart))
        return 1 if results.failures else 0

    def scenes(self, photos, config):
        """(scene, column) -> run folder; a column is an ISO of the main
        table or a video column (kind, ISO)."""
        jobs = {}
        ramp = ae_ramp(self.isos) if self.video else None
        with futures.ThreadPoolExecutor(max_workers=self.args.jobs) as threads:

            def submit(scene, photo, group, iso, seed, name):
                options = VIDEO_OPTIONS[group[0]] if isinstance(group, tuple) else ()
                folder = os.path.join(self.out, "runs", name)
                jobs[(scene, group)] = threads.submit(self.harness.run, photo, iso, self.frames, self.width,
                                                      self.height, config, folder, seed, options)

            for scene, photo in photos:
                for seed, iso in enumerate(self.isos, start=1):
                    submit(scene, photo, iso, iso, seed, "%s-iso%d" % (scene, iso))
                if not self.video:
                    continue
                for kind in (HANDHELD, COLOUR):
                    for seed, iso in enumerate(self.isos, start=1):
                        submit(scene, photo, (kind, str(iso)), iso, seed, "%s-%s-iso%d" % (scene, kind, iso))
                if ramp:
                    submit(scene, photo, (AE, ramp), ramp, VIDEO_SEED, "%s-ae-iso%s" % (scene, ramp.replace(":", "-")))
            runs = {key: job.result() for key, job in jobs.items()}
            if ramp:
                # Held at the ramp's own frames' geometric mean, as the harness
                # gave each frame its ISO.
                ramp_run = runs[(photos[0][0], (AE, ramp))]
                held = geometric_mean_iso([f.iso for f in Run(ramp_run).summary.frames])
                jobs = {}
                for scene, photo in photos:
                    submit(scene, photo, (HELD, str(held)), held, VIDEO_SEED, "%s-held-iso%d" % (scene, held))
                runs.update({key: job.result() for key, job in jobs.items()})
        if self.video:
            self.groups += [(kind, str(iso)) for kind in (HANDHELD, COLOUR) for iso in self.isos]
            if ramp:
                self.groups += [(AE, ramp), (HELD, str(held))]
        return runs

    def sweeps(self, runs):
        """(peer name, iso, variant) -> SweepOutcome or Failed. A setting is
        chosen on the first frames of every scene: one scene's best can be
        another's ruin (a strength that suits a soft photo wipes texture).
        Each peer is swept on the samples as they are and on stabilised
        ones, each with the noise it then sees."""
        folders = {g: [f for _, f in sorted((scene, f) for (scene, group), f in runs.items() if group == g)]
                   for g in self.groups}
        sigma = {}
        for iso in self.groups:
            sigma[(iso, PLAIN)] = float(np.sqrt(np.mean([Run(f).noise_sigma(self.sweep_frames) ** 2
                                                         for f in folders[iso]])))
            try:
                sigma[(iso, STABILISED)] = float(np.mean([stabiliser_of(Run(f)).sigma for f in folders[iso]]))
            except ValueError as error:  # no Poisson part to stabilise: the plain runs go on
                sigma[(iso, STABILISED)] = Failed(str(error))
        results = {}
        # Each sweep runs in its own thread that hands batches to the process
        # pool, so every sweep's grid is in flight at once.
        with futures.ThreadPoolExecutor(max_workers=max(1, len(self.peers) * len(self.groups) * len(VARIANTS))) as threads:
            pending = {}
            for peer in self.peers:
                for iso in self.groups:
                    for variant in VARIANTS:
                        if isinstance(sigma[(iso, variant)], Failed):
                            results[(peer.name, iso, variant)] = sigma[(iso, variant)]
                            continue
                        pending[(peer.name, iso, variant)] = threads.submit(
                            self.sweep_one, peer, folders[iso], sigma[(iso, variant)], variant == STABILISED)
            for (name, iso, variant), job in pending.items():
                try:
                    results[(name, iso, variant)] = job.result()
                except Exception as error:  # a peer that fails is reported, the others go on
                    results[(name, iso, variant)] = Failed(str(error))
                    log("%s (%s) at %s failed: %s" % (name, variant, group_name(iso), error))
        return results

    def sweep_one(self, peer, folders, sigma, stabilised) -> SweepOutcome:
        """A peer's best setting on the columns' scenes. Stabilised under a K
        ramp, both maps are swept (each with the noise it leaves), and the
        better counts."""
        if stabilised and any(k_changes(Run(f)) for f in folders):
            level = float(np.mean([stabiliser_of(Run(f), True).sigma for f in folders]))
            outcomes = [self.sweep_map(peer, folders, sigma, True, False),
                        self.sweep_map(peer, folders, level, True, True)]
            best = max(outcomes, key=lambda o: max(score for _, score in o.scores))
            best.setting += " (level kept)" if best.keep_level else " (equal noise)"
            return best
        return self.sweep_map(peer, folders, sigma, stabilised, False)

    def sweep_map(self, peer, folders, sigma, stabilised, keep_level) -> SweepOutcome:
        run = Run(folders[0])

        def evaluate(strengths):
            crop = centre_crop(run.width, run.height)
            jobs = [[self.pool.submit(job_peer, peer.name, s, f, self.sweep_frames, False, 1, crop, stabilised,
                                      keep_level)
                     for f in folders] for s in strengths]
            return [mean([r.psnr for job in batch for r in job.result().frames]) for batch in jobs]

        centre, ratio = peer.grid
        best, scores = sweep(evaluate, grid_multipliers(centre, ratio, self.points), ratio,
                             lambda m: peer.strength(m, sigma, run.bits, run.black, run.white))
        return SweepOutcome(strength=best, setting=peer.describe(best), sigma=sigma,
                            scores=[(s, scores[s]) for s in sorted(scores)], keep_level=keep_level)

    def finals(self, runs, sweeps):
        """(method, iso, variant) -> scene -> per-frame figures or Failed;
        a peer's plain and stabilised settings both run on every frame."""
        jobs = {}
        # The slowest peers first, so the pool's tail is short.
        order = sorted(self.peers, key=lambda p: 0 if p.name in ("opencv-nlm-multi", "nlmeans") else 1)
        for peer in order:
            for iso in self.groups:
                for variant in VARIANTS:
                    chosen = sweeps.get((peer.name, iso, variant))
                    if not isinstance(chosen, SweepOutcome):
                        continue
                    for (scene, run_iso), folder in runs.items():
                        if run_iso == iso:
                            jobs[(peer.name, iso, variant, scene)] = self.pool.submit(
                                job_peer, peer.name, chosen.strength, folder, None, True, 1, None,
                                variant == STABILISED, chosen.keep_level)
        for (scene, iso), folder in runs.items():
            jobs[("input", iso, PLAIN, scene)] = self.pool.submit(job_run_output, folder, "noisy")
            jobs[("pelorix", iso, PLAIN, scene)] = self.pool.submit(job_run_output, folder, "output")
        rows = {}
        for (method, iso, variant, scene), job in jobs.items():
            try:
                result = job.result()
                rows.setdefault((method, iso, variant), {})[scene] = (result.frames if isinstance(result, PeerRun)
                                                                      else result)
            except Exception as error:
                rows.setdefault((method, iso, variant), {})[scene] = Failed(str(error))
                log("%s (%s) at %s on %s failed: %s" % (method, variant, group_name(iso), scene, error))
        return rows

    def cells(self, rows, sweeps):
        """(method, iso) -> Cell: a peer's the better of its plain and
        stabilised runs, the other kept inside it."""
        cells = {}
        for name in ["input", "pelorix"] + [p.name for p in self.peers]:
            for iso in self.groups:
                plain = tabulate(rows.get((name, iso, PLAIN), {}), sweeps.get((name, iso, PLAIN)))
                if name in ("input", "pelorix"):
                    cells[(name, iso)] = plain
                else:
                    cells[(name, iso)] = choose(plain, tabulate(rows.get((name, iso, STABILISED), {}),
                                                                sweeps.get((name, iso, STABILISED))))
        return cells

    def timing(self, runs, photos, sweeps, cells, timing_config) -> TimingPass:
        """ms per frame of every method (a peer at the setting that counts),
        each measured alone, every job with all the machine's cores."""
        cores = os.cpu_count() or 1
        busy = MachineBusy()
        scene = photos[0][0]
        iso_large = 1600 if 1600 in self.isos else self.isos[len(self.isos) // 2]
        floors = floors_for(self.peers)
        methods = {name: MethodTiming() for name in ["pelorix"] + [f.name for f in floors] +
                   [p.name for p in self.peers]}
        result = TimingPass(methods=methods, frames=self.time_frames, repeats=self.time_repeats, large_iso=iso_large)
        # A quick run times the table's geometry at the middle ISO only.
        geometries = [((self.width, self.height), None, [iso_large] if self.args.quick else self.isos)]
        large_folder = os.path.join(self.out, "runs", "%s-%dx%d-iso%d" % ((scene,) + TIMING_GEOMETRY + (iso_large,)))
        try:
            self.harness.run(photos[0][1], iso_large, self.time_frames, *TIMING_GEOMETRY, timing_config,
                             large_folder, 99)
            geometries.append((TIMING_GEOMETRY, large_folder, [iso_large]))
        except RuntimeError as error:
            log("no %d x %d run: %s" % (TIMING_GEOMETRY + (error,)))
            result.large_error = str(error)
        for (width, height), folder, isos in geometries:
            large = (width, height) == TIMING_GEOMETRY
            for iso in isos:
                run_folder = folder or runs[(scene, iso)]
                config = timing_config if large else os.path.join(self.out, "config-%dx%d.xml" % (self.width,
                                                                                                  self.height))

                def own(iso=iso, width=width, height=height, config=config):
                    # The library: a run of its own, its per-call time from the harness.
                    folder = os.path.join(self.out, "runs", "timing-%dx%d-iso%d" % (width, height, iso))
                    self.harness.run(photos[0][1], iso, self.time_frames, width, height, config, folder, 7)
                    ms = process_ms(folder)
                    if ms is not None:
                        result.pelorix_statistic = "median"
                    return ms

                jobs = [("pelorix", own)]
                # The other formats' floors only where the goal's ratio reads them.
                for peer in [FLOOR] + [f for f in floors if f is not FLOOR and large] + self.peers:
                    is_floor = peer in floors
                    stabilised = not is_floor and bool(cells[(peer.name, iso)].stabilised)
                    chosen = sweeps.get((peer.name, iso, STABILISED if stabilised else PLAIN))
                    strength = 1.0 if is_floor else chosen.strength if isinstance(chosen, SweepOutcome) else None
                    if strength is not None:
                        # In this process, so that the CPU the job takes is ours
                        # in the busy count below (its ffmpeg is our child).
                        level = isinstance(chosen, SweepOutcome) and chosen.keep_level
                        jobs.append((peer.name, lambda p=peer, s=strength, f=run_folder, v=stabilised, l=level:
                                     job_time_peer(p.name, s, f, self.time_frames, cores, v, l)))
                # The best of the repeats, taken in turns, so that a burst of
                # other work on the machine costs one method one repeat.
                best = {}
                for _ in range(self.time_repeats):
                    for name, measure_ms in jobs:
                        try:
                            ms = measure_ms()
                        except Exception as error:
                            log("timing %s failed: %s" % (name, error))
                            continue
                        if ms is not None:
                            best[name] = ms if name not in best else min(best[name], ms)
                for name, ms in best.items():
                    if large:
                        methods[name].large = ms
                    else:
                        methods[name].iso[iso] = ms
                log("timed %d x %d at ISO %d" % (width, height, iso))
        # The reference denoiser alone on both of its paths (the harness runs
        # the one the host offers), from the build's own benchmark.
        result.paths = denoise_bench(self.harness.binary)
        log("timed the reference denoiser's paths")
        # Nothing of ours runs beside the timing; other work on the machine
        # would show in the figures, so it is written down with them.
        result.load = busy.others()
        return result

    def results(self, photos, runs, rows, cells, timing: TimingPass, seconds) -> Results:
        first = Run(next(iter(runs.values())))
        methods = [("input", "noisy input", "what the library was handed"),
                   ("pelorix", "pelorix (reference DSP library)", "pelorix-run, the build's reference DSP library")]
        methods += [(p.name, p.label, p.input_note) for p in self.peers]
        table = []
        failures = []
        for name, label, note in methods:
            entry = Method(method=name, label=label, input=note)
            spent = timing.methods.get(name, MethodTiming())
            for iso in self.isos:
                cell = cells[(name, iso)]
                if cell.error is not None:
                    failures.append("%s ISO %d: %s" % (name, iso, cell.error))
                elif cell.other is not None and cell.other.error is not None:
                    failures.append("%s ISO %d (%s): %s" % (name, iso, STABILISED if cell.stabilised is False
                                                            else PLAIN, cell.other.error))
                cell.ms = spent.iso.get(iso)
                entry.iso[str(iso)] = cell
            entry.ms_large = spent.large
            own_floor = floor_of(peer_by_name(name)) if name not in ("input", "pelorix") else None
            floor_ms = timing.methods.get(own_floor.name, MethodTiming()).large if own_floor else None
            if spent.large is not None and floor_ms is not None:
                entry.ms_large_filter = spent.large - floor_ms
            table.append(entry)
        video = []
        for group in self.groups:
            if not isinstance(group, tuple):
                continue
            kind, iso = group
            col = VideoColumn(kind=kind, iso=iso, options=list(VIDEO_OPTIONS[kind]))
            for name, _, _ in methods:
                cell = cells[(name, group)]
                if cell.error is not None:
                    failures.append("%s %s: %s" % (name, group_name(group), cell.error))
                elif cell.other is not None and cell.other.error is not None:
                    failures.append("%s %s (%s): %s" % (name, group_name(group), STABILISED if cell.stabilised is False
                                                        else PLAIN, cell.other.error))
                col.cells[name] = cell
            video.append(col)
        floor = timing.methods[FLOOR.name]
        return Results(
            harness_agreement=harness_agreement(runs, rows),
            geometry=Geometry(width=first.width, height=first.height, bits=first.bits, black_level=first.black,
                              white_level=first.white, cfa=first.cfa),
            scenes=[Scene(name=n, photo=p) for n, p in photos],
            isos=list(self.isos),
            frames=self.frames,
            sweep=SweepInfo(scenes=len(photos), frames=self.sweep_frames, points=self.points),
            timing=TimingInfo(frames=timing.frames, repeats=timing.repeats, large_geometry=list(TIMING_GEOMETRY),
                              large_iso=timing.large_iso, large_error=timing.large_error,
                              pelorix_statistic=timing.pelorix_statistic,
                              ffmpeg_floor=FfmpegFloor(iso={str(k): v for k, v in floor.iso.items()},
                                                       large=floor.large,
                                                       large_by_format={
                                                           f.pix_fmt: timing.methods[f.name].large
                                                           for f in floors_for(self.peers)
                                                           if timing.methods.get(f.name, MethodTiming()).large
                                                           is not None}),
                              cores=os.cpu_count(), load=timing.load, paths=timing.paths),
            methods=table,
            failures=failures,
            seconds=seconds,
            video=video,
        )


def tabulate(per_scene, chosen) -> Cell:
    """One method's cell at one ISO from its per-scene frame figures and, for
    a peer, its sweep."""
    cell = Cell()
    errors = [v.error for v in per_scene.values() if isinstance(v, Failed)]
    errors += [chosen.error] if isinstance(chosen, Failed) else []
    if errors or not per_scene:
        cell.error = errors[0] if errors else "not run"
    else:
        frames = [f for scene in per_scene.values() for f in scene]
        cell.psnr = mean([f.psnr for f in frames])
        cell.ssim = mean([f.ssim for f in frames])
        cell.object_psnr = mean([f.object_psnr for f in frames])
        for scene, scene_frames in per_scene.items():
            cell.scenes[scene] = SceneFigures(
                psnr=mean([f.psnr for f in scene_frames]),
                ssim=mean([f.ssim for f in scene_frames]),
                object_psnr=mean([f.object_psnr for f in scene_frames]),
                psnr_per_frame=[f.psnr for f in scene_frames])
    if isinstance(chosen, SweepOutcome):
        cell.setting = chosen.setting
        cell.sweep = [list(point) for point in chosen.scores]
        cell.noise_sigma = chosen.sigma
    return cell


def choose(plain: Cell, stabilised: Cell) -> Cell:
    """The cell that counts: the better mean PSNR of a peer's plain and
    stabilised runs (plain on a tie), marked, with the other inside it. A
    variant that failed loses; when both failed the plain one's error
    stands."""
    ran = [c for c in (plain, stabilised) if c.error is None and c.psnr is not None]
    if not ran:
        return plain
    best = max(ran, key=lambda c: c.psnr)
    best.stabilised = best is stabilised
    best.other = stabilised if best is plain else plain
    return best


def harness_agreement(runs, rows) -> Optional[Agreement]:
    """The largest difference between the harness's own mean PSNR and SSIM
    of input and output and ours, over all runs: both must measure alike."""
    worst = Agreement()
    for (scene, iso), folder in runs.items():
        means = Run(folder).summary.means
        if not means:
            return None
        for method, suffix in (("input", "in"), ("pelorix", "out")):
            frames = rows.get((method, iso, PLAIN), {}).get(scene)
            if not isinstance(frames, list):
                continue
            for key in ("psnr", "ssim"):
                theirs = means.get("%s_%s" % (key, suffix))
                ours = mean([getattr(f, key) for f in frames
                             if getattr(f, key) is None or math.isfinite(getattr(f, key))])
                if theirs is None or ours is None:
                    continue
                diff = abs(theirs - ours)
                setattr(worst, key, diff if getattr(worst, key) is None else max(getattr(worst, key), diff))
    return worst
