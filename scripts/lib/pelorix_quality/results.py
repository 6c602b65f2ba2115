"""The table's data, as quality.json holds it."""

import dataclasses
import math
import typing
from dataclasses import dataclass, field
from typing import Dict, List, Optional


@dataclass
class SceneFigures:
    psnr: Optional[float] = None
    ssim: Optional[float] = None
    object_psnr: Optional[float] = None
    psnr_per_frame: List[Optional[float]] = field(default_factory=list)


@dataclass
class Cell:
    """One method at one ISO: means over every frame of every scene."""

    psnr: Optional[float] = None
    ssim: Optional[float] = None
    object_psnr: Optional[float] = None
    ms: Optional[float] = None
    scenes: Dict[str, SceneFigures] = field(default_factory=dict)
    # A peer's chosen setting, the points its sweep tried (strength, PSNR)
    # and the noise's standard deviation the grid was laid around.
    setting: Optional[str] = None
    sweep: List[List[float]] = field(default_factory=list)
    noise_sigma: Optional[float] = None
    error: Optional[str] = None
    # A peer's: whether its run on variance-stabilised samples is the one
    # that counts, and the run that does not (plain or stabilised).
    stabilised: Optional[bool] = None
    other: Optional["Cell"] = None


@dataclass
class Method:
    method: str
    label: str
    input: str
    iso: Dict[str, Cell] = field(default_factory=dict)
    ms_large: Optional[float] = None
    # An ffmpeg peer's ms_large less ffmpeg's no-filter run on the same
    # input format: the filter's own time.
    ms_large_filter: Optional[float] = None


@dataclass
class Geometry:
    width: int
    height: int
    bits: int
    black_level: int
    white_level: int
    cfa: str


@dataclass
class Scene:
    name: str
    photo: str


@dataclass
class SweepInfo:
    scenes: int
    frames: int
    points: int
    score: str = "mean PSNR"


@dataclass
class FfmpegFloor:
    """ffmpeg with no filter on 16-bit gray planes (iso: at the table's
    geometry), and at the large geometry for every input format timed."""

    iso: Dict[str, float] = field(default_factory=dict)
    large: Optional[float] = None
    large_by_format: Dict[str, float] = field(default_factory=dict)


@dataclass
class DenoisePaths:
    """ms per frame of the reference denoiser by path (memcpy, pool,
    gpu_arm, gpu_qualcomm), or why there are none."""

    ms: Dict[str, float] = field(default_factory=dict)
    error: Optional[str] = None


@dataclass
class TimingInfo:
    frames: Optional[int]
    repeats: Optional[int]
    large_geometry: List[int]
    large_iso: Optional[int] = None
    large_error: Optional[str] = None
    pelorix_statistic: Optional[str] = None
    ffmpeg_floor: FfmpegFloor = field(default_factory=FfmpegFloor)
    cores: Optional[int] = None
    load: Optional[float] = None
    paths: Optional[DenoisePaths] = None


@dataclass
class Agreement:
    """The largest difference between the harness's own means and ours."""

    psnr: Optional[float] = None
    ssim: Optional[float] = None


# The kinds of the video columns: the scenes of the main table under a
# handheld camera, with a colour-only object, under an auto-exposure ramp, and
# held at the ramp's geometric-mean ISO.
HANDHELD, COLOUR, AE, HELD = "handheld", "colour", "ae", "held"


@dataclass
class VideoColumn:
    """One column of the video table: a scene kind at an ISO (a FROM:TO ramp
    for the auto-exposure one), every method's cell by method name."""

    kind: str
    iso: str
    # pelorix-run's scene options that make it.
    options: List[str] = field(default_factory=list)
    cells: Dict[str, Cell] = field(default_factory=dict)


def column(columns, kind) -> Optional[VideoColumn]:
    return next((c for c in columns if c.kind == kind), None)


def ae_difference(columns, method) -> Optional[float]:
    """PSNR under the auto-exposure ramp less that of the same scene held at
    the ramp's geometric-mean ISO, for one method; None when either is
    missing or failed."""
    ramp, held = column(columns, AE), column(columns, HELD)
    if ramp is None or held is None:
        return None
    a, b = ramp.cells.get(method), held.cells.get(method)
    if a is None or b is None or a.error is not None or b.error is not None or a.psnr is None or b.psnr is None:
        return None
    return a.psnr - b.psnr


@dataclass
class Results:
    geometry: Geometry
    scenes: List[Scene]
    isos: List[int]
    frames: int
    sweep: SweepInfo
    timing: TimingInfo
    methods: List[Method]
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0
    harness_agreement: Optional[Agreement] = None
    video: List[VideoColumn] = field(default_factory=list)

    def to_json(self):
        return finite(dataclasses.asdict(self))

    @staticmethod
    def from_json(data):
        return from_dict(Results, data)


def finite(value):
    """JSON has no infinity: a PSNR of identical frames is written as null."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {str(k): finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(v) for v in value]
    return value


def from_dict(kind, data):
    """`data` (parsed JSON) as a value of type `kind`, dataclasses nested."""
    if data is None:
        return None
    origin = typing.get_origin(kind)
    args = typing.get_args(kind)
    if origin is typing.Union:
        inner = [a for a in args if a is not type(None)]
        return from_dict(inner[0], data)
    if origin in (list, List):
        return [from_dict(args[0], v) for v in data]
    if origin in (dict, Dict):
        return {str(k): from_dict(args[1], v) for k, v in data.items()}
    if dataclasses.is_dataclass(kind):
        hints = typing.get_type_hints(kind)
        names = {f.name for f in dataclasses.fields(kind)}
        unknown = set(data) - names
        if unknown:
            raise ValueError("%s has no member %s" % (kind.__name__, ", ".join(sorted(unknown))))
        return kind(**{name: from_dict(hints[name], value) for name, value in data.items()})
    if kind is float and isinstance(data, int):
        return float(data)
    return data
