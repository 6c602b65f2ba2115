"""The table as text, and as a chart."""

import math

from .results import AE, COLOUR, HANDHELD, HELD, Cell, Results, SceneFigures, ae_difference, column
from .timing import TIMING_GEOMETRY

# After a peer's PSNR: its variance-stabilised run is the one that counts.
STABILISED_MARK = "v"


def fmt(value, layout, missing="-"):
    if value is None:
        return missing
    if isinstance(value, float) and math.isinf(value):
        return "inf"
    return format(value, layout)


def render_paths(paths, methods):
    """The lines that put the denoiser's two paths beside the fastest peer."""
    if not paths:
        return []
    if paths.error:
        return ["  the reference denoiser's paths: not timed (%s)" % paths.error]
    peers = [(m.ms_large, m.label) for m in methods
             if m.ms_large is not None and m.method not in ("input", "pelorix")]
    fastest = min(peers) if peers else None
    # The speed goal's yardstick: the faster of the two cheap temporal
    # filters, each by its own work (ffmpeg's no-filter run taken off).
    cheap = [(m.ms_large_filter, m.label) for m in methods
             if m.method in CHEAP_PEERS and m.ms_large_filter is not None and m.ms_large_filter > 0]
    filter_only = min(cheap) if cheap else None
    memcpy = paths.ms.get("memcpy")
    against = []
    if fastest is not None:
        against.append("the fastest peer above (%s, %.1f ms)" % (fastest[1], fastest[0]))
    if filter_only is not None:
        against.append("the faster of %s by filter time (%s, %.1f ms less ffmpeg's no-filter run)" % (
            " and ".join(CHEAP_PEERS), filter_only[1], filter_only[0]))
    lines = ["  the reference denoiser alone per %d x %d frame (bench/denoise: its own textured scene with a pan, "
             "all cores), beside one memcpy of the frame (%s ms)%s:" % (
                 TIMING_GEOMETRY + (fmt(memcpy, ".2f"),) + ("".join(" and " + a for a in against),))]
    for key, label in (("pool", "pool path"), ("gpu_arm", "GPU runtime over the host's OpenCL, as Arm"),
                       ("gpu_qualcomm", "GPU runtime over the host's OpenCL, as Qualcomm")):
        ms = paths.ms.get(key)
        if ms is None:
            lines.append("    %-48s not run" % label)
            continue
        lines.append("    %-48s %6.1f ms  %5.1f x memcpy%s%s" % (
            label, ms, ms / memcpy if memcpy else float("nan"),
            "" if fastest is None else "  %.2f x the fastest peer" % (ms / fastest[0]),
            "" if filter_only is None else "  %.2f x its filter time" % (ms / filter_only[0])))
    return lines


# The peers whose filter time the pool path's speed is measured against.
CHEAP_PEERS = ("atadenoise", "hqdn3d")


def variants(cell):
    """A peer cell's plain and stabilised runs, plain first, as (name, cell)."""
    if cell.stabilised is None:
        return [("", cell)]
    runs = {"stabilised" if cell.stabilised else "plain": cell}
    if cell.other is not None:
        runs["plain" if cell.stabilised else "stabilised"] = cell.other
    return [(name, runs[name]) for name in ("plain", "stabilised") if name in runs]


VIDEO_HEADS = {HANDHELD: "handheld", COLOUR: "colour obj", AE: "AE ramp", HELD: "held"}


def video_cell(cell):
    """PSNR, the stabilised mark and the object's PSNR, 16 characters."""
    if cell is None:
        return " | %-16s" % "-"
    if cell.error is not None:
        return " | %-16s" % "FAILED"
    return " | %7s%1s %7s" % (fmt(cell.psnr, ".2f"), STABILISED_MARK if cell.stabilised else "",
                              fmt(cell.object_psnr, ".2f"))


def render_video(results: Results):
    """The video columns: handheld and colour-only object at each ISO, the
    auto-exposure ramp beside the same scene held at one ISO, and the
    settings the peers ran at there."""
    columns = results.video
    if not columns:
        return []
    lines = ["", "Video scenes: the same photos and frames as above, each changed in one way; PSNR over the frame "
             "(%s = stabilised run counts) and obj = PSNR on the moving object's crop, dB" % STABILISED_MARK]
    notes = {HANDHELD: "handheld = a handheld camera (pelorix-run %s: 4 to 16 samples a frame, a small roll)",
             COLOUR: "colour obj = the moving object differs from what it covers in colour only (pelorix-run %s)"}
    for kind, note in notes.items():
        col = column(columns, kind)
        if col is not None:
            lines.append("  " + note % " ".join(col.options))
    groups = [[c for c in columns if c.kind == kind] for kind in (HANDHELD, COLOUR)]
    groups = [g for g in groups if g]
    ramp, held = column(columns, AE), column(columns, HELD)
    for part in groups + ([[ramp, held]] if ramp and held else []):
        head = "%-34s" % "method"
        sub = "%-34s" % ""
        for col in part:
            head += " | %-16s" % ("%s %s" % (VIDEO_HEADS[col.kind], col.iso))
            sub += " | %7s%1s %7s" % ("PSNR", "", "obj")
        is_ramp = part[0] is ramp
        if is_ramp:
            lines.append("")
            lines.append("Auto-exposure: the ISO ramps %s over the %d frames while the exposure falls "
                         "(pelorix-run %s), against the same scene held at ISO %s, the geometric mean of the "
                         "ramp's frames' ISOs" % (ramp.iso, results.frames, " ".join(ramp.options), held.iso))
            head += " | %9s" % "AE - held"
            sub += " | %9s" % "PSNR dB"
        lines += ["", head, sub, "-" * len(sub)] if not is_ramp else [head, sub, "-" * len(sub)]
        for m in results.methods:
            line = "%-34s" % m.label[:34]
            for col in part:
                line += video_cell(col.cells.get(m.method))
            if is_ramp:
                diff = ae_difference(columns, m.method)
                line += " | %9s" % ("-" if diff is None else "%+.2f" % diff)
            lines.append(line.rstrip())
    peers = [m for m in results.methods if m.method not in ("input", "pelorix")]
    if peers:
        lines.append("")
        lines.append("Settings of the video columns (each column swept on its own scenes as above): the run that "
                     "counts, then the other")
        for m in peers:
            lines.append("  %s" % m.label)
            for col in columns:
                cell = col.cells.get(m.method)
                if cell is None:
                    continue
                runs = sorted(variants(cell), key=lambda v: v[1] is not cell)
                text = "; ".join("%s %s -> %s" % (name or "plain", run.setting or "-",
                                                  "failed" if run.error is not None else fmt(run.psnr, ".2f") + " dB")
                                 for name, run in runs)
                lines.append("    %-22s %s" % ("%s %s" % (VIDEO_HEADS[col.kind], col.iso), text))
    return lines


def render_table(results: Results):
    g = results.geometry
    isos = [str(i) for i in results.isos]
    timing = results.timing
    large = "%d x %d" % tuple(timing.large_geometry)
    lines = []
    scenes = ", ".join(s.name for s in results.scenes)
    lines.append("Quality: %d scenes (%s) x %d frames, %d x %d, %d-bit samples, black %d, white %d, CFA %s" % (
        len(results.scenes), scenes, results.frames, g.width, g.height, g.bits, g.black_level,
        g.white_level, g.cfa))
    lines.append("PSNR in dB over black..white, SSIM the mean of the four CFA phase planes, obj = PSNR on the "
                 "moving object's crop; ms = per frame")
    head = "%-34s" % "method"
    sub = "%-34s" % ""
    for iso in isos:
        head += " | %-29s" % ("ISO " + iso)
        sub += " | %6s%1s %6s %6s %7s" % ("PSNR", "", "SSIM", "obj", "ms")
    head += " | %-19s" % large.replace(" ", "")
    sub += " | %10s %8s" % ("ms, ISO %s" % (timing.large_iso or "-"), "filter")
    lines += [head, sub, "-" * len(sub)]
    for m in results.methods:
        line = "%-34s" % m.label[:34]
        for iso in isos:
            cell = m.iso.get(iso, Cell())
            if cell.error is not None:
                line += " | %-29s" % "FAILED (see below)"
                continue
            ms = None if m.method == "input" else cell.ms
            line += " | %6s%1s %6s %6s %7s" % (fmt(cell.psnr, ".2f"), STABILISED_MARK if cell.stabilised else "",
                                              fmt(cell.ssim, ".4f"), fmt(cell.object_psnr, ".2f"), fmt(ms, ".1f"))
        line += " | %10s %8s" % ("" if m.method == "input" else fmt(m.ms_large, ".1f"),
                                 "" if m.ms_large_filter is None else fmt(m.ms_large_filter, ".1f"))
        lines.append(line.rstrip())
    if any(m.ms_large_filter is not None for m in results.methods):
        lines.append("filter = an ffmpeg peer's %s time less ffmpeg's own run with no filter on the same input "
                     "format (the filter's own work)" % large)
    if any(m.label.endswith(" *") for m in results.methods):
        lines.append("* takes 8-bit samples only: fed black..white scaled to 0..255, its output scaled back")
    if any(cell.stabilised is not None for m in results.methods for cell in m.iso.values()):
        lines.append("%s = the peer's run on variance-stabilised samples (the generalised Anscombe transform from "
                     "each frame's k and b, the exact unbiased inverse after) beat its run on the samples as they "
                     "are and counts; unmarked, the plain run did (both under Settings)" % STABILISED_MARK)
    agreement = results.harness_agreement
    if agreement and agreement.psnr is not None:
        lines.append("(pelorix-run's own mean PSNR and SSIM of the input and the output differ from these by at "
                     "most %.2g dB and %.2g)" % (agreement.psnr, agreement.ssim or 0.0))
    names = [s.name for s in results.scenes]
    if len(names) > 1:
        lines.append("")
        lines.append("PSNR per scene (dB)")
        head = "%-34s" % "method"
        for iso in isos:
            head += " | " + " ".join("%7s" % ("%s" % n)[:7] for n in names) + " @%s" % iso
        lines.append(head)
        for m in results.methods:
            line = "%-34s" % m.label[:34]
            for iso in isos:
                scenes = m.iso.get(iso, Cell()).scenes
                line += " | " + " ".join("%7s" % fmt(scenes.get(n, SceneFigures()).psnr, ".2f") for n in names)
                line += " " * (len(" @%s" % iso))
            lines.append(line.rstrip())
    lines.append("")
    lines.append("Settings: the best mean PSNR of a sweep on the middle half (in each direction) of the first %d "
                 "frames of every scene (the grid grows past an end that wins); strength:PSNR tried"
                 % results.sweep.frames)
    for m in results.methods:
        if m.method in ("input", "pelorix"):
            continue
        lines.append("  %-34s input: %s" % (m.label, m.input))
        for iso in isos:
            cell = m.iso.get(iso, Cell())
            for index, (variant, run) in enumerate(variants(cell)):
                if run.setting is None:
                    continue
                tried = ", ".join("%.3g:%.2f" % (s, p) for s, p in run.sweep)
                outcome = ("failed" if run.error is not None else "%s dB%s" % (
                    fmt(run.psnr, ".2f"), ", counts" if run is cell and cell.stabilised is not None else ""))
                lines.append("    %-9s %-10s %-62s -> %-16s tried %s" % (
                    "ISO " + iso if index == 0 else "", variant, run.setting, outcome, tried))
    lines += render_video(results)
    floor = timing.ffmpeg_floor
    lines.append("")
    if timing.frames is None:
        lines.append("Timing: not measured (--no-timing).")
        lines += render_paths(timing.paths, results.methods)
        return finish(lines, results)
    load = timing.load
    repeats = timing.repeats or 1
    lines.append("Timing: each method alone after the quality runs, %s frames, %s, all %s cores offered%s." % (
        timing.frames, "the best of %d repeats taken in turns" % repeats if repeats > 1 else "once",
        timing.cores, "" if load is None else
        "; other processes kept %.1f cores busy meanwhile (that shows in the times)" % load))
    lines.append("  ffmpeg peers: ffmpeg's own -benchmark real time summed over the four plane videos (raw file "
                 "read and write included, process start and our plane conversion not);")
    lines.append("  ffmpeg with no filter on the same planes: %s ms (%s) as the floor of that." % (
        ", ".join("ISO %s %s" % (iso, fmt(floor.iso.get(iso), ".1f")) for iso in isos),
        large + " " + (", ".join("%s %s" % (f, fmt(ms, ".1f")) for f, ms in sorted(floor.large_by_format.items()))
                       if floor.large_by_format else fmt(floor.large, ".1f"))))
    lines.append("  OpenCV: the fastNlMeansDenoisingMulti calls only (the 8-bit conversion not);")
    lines.append("  pelorix: the harness's per-call time around PelorixAlgoProcess (%s over the frames)." % (
        timing.pelorix_statistic or "-"))
    if timing.large_error:
        lines.append("  no %s run: %s" % (large, timing.large_error.splitlines()[0]))
    lines += render_paths(timing.paths, results.methods)
    return finish(lines, results)


def finish(lines, results):
    if results.failures:
        lines.append("")
        lines.append("FAILED:")
        lines += ["  " + f.splitlines()[0] for f in results.failures]
    lines.append("")
    lines.append("Whole run: %.0f s" % results.seconds)
    return "\n".join(lines) + "\n"


def render_chart(results, path):
    """PSNR and SSIM per ISO for every method as grouped bars; True when
    written, otherwise the reason."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as error:
        return str(error)
    isos = [str(i) for i in results.isos]
    methods = results.methods
    fig, axes = plt.subplots(1, 3, figsize=(17, 6.5))
    width = 0.8 / max(1, len(methods))
    for panel, (key, title) in enumerate((("psnr", "PSNR (dB)"), ("ssim", "SSIM"))):
        ax = axes[panel]
        for i, m in enumerate(methods):
            values = [getattr(m.iso.get(iso, Cell()), key) for iso in isos]
            xs = [j + (i - (len(methods) - 1) / 2) * width for j in range(len(isos))]
            ax.bar(xs, [v if v is not None else 0 for v in values], width, label=m.label)
        ax.set_xticks(range(len(isos)))
        ax.set_xticklabels(["ISO " + iso for iso in isos])
        ax.set_title(title)
        low = [getattr(m.iso.get(iso, Cell()), key) for m in methods for iso in isos]
        low = [v for v in low if v is not None]
        if low:
            ax.set_ylim(min(low) - (2 if key == "psnr" else 0.05), max(low) + (1 if key == "psnr" else 0.02))
        ax.grid(axis="y", alpha=0.3)
    ax = axes[2]
    timed = [(m.label, m.ms_large) for m in methods if m.method != "input"]
    timed = [(n, v) for n, v in timed if v is not None]
    floor = results.timing.ffmpeg_floor.large
    if floor is not None:
        timed.append(("ffmpeg, no filter (floor)", floor))
    if timed:
        ax.barh(range(len(timed)), [v for _, v in timed], color="grey")
        ax.set_yticks(range(len(timed)))
        ax.set_yticklabels([n for n, _ in timed], fontsize=8)
        ax.set_xscale("log")
        for i, (_, v) in enumerate(timed):
            ax.text(v, i, " %.0f" % v, va="center", fontsize=8)
    else:
        ax.text(0.5, 0.5, "not measured", ha="center", transform=ax.transAxes)
    ax.set_title("ms per %d x %d frame, ISO %s" % (tuple(results.timing.large_geometry) +
                                                   (results.timing.large_iso,)))
    handles, labels = axes[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=9)
    g = results.geometry
    fig.suptitle("%d scenes x %d frames, %d x %d RAW, %d-bit" % (len(results.scenes), results.frames,
                                                                g.width, g.height, g.bits))
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return True
