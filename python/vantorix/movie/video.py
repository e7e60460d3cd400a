"""Writing movies frame by frame: ``.mp4`` and ``.gif`` through ffmpeg, or a folder of PNGs.

>>> with video.MovieWriter("orbit.mp4", fps=24) as movie:   # doctest: +SKIP
...     for rgb in frames:                  # (height, width, 3) uint8, row 0 at the top
...         movie.write(rgb)

Frames go to ffmpeg through a pipe, one at a time, so a movie of any length needs the
memory of one frame. Everything is written under a temporary name beside the output
(:mod:`vantorix.io.atomic`) and renamed onto the output when the last frame is in; a
movie that fails or is interrupted leaves neither a half-written file under the output's
name nor the temporary one, and one killed outright leaves the previous movie in place. ffmpeg comes from the Debian package ``ffmpeg``; without it
a folder of PNG frames can still be written.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import threading
from collections import deque

import numpy as np

from ..io import atomic

__all__ = ["MovieError", "MovieWriter", "movie_kind", "check_output", "write_movie", "FFMPEG_PACKAGE"]

FFMPEG_PACKAGE = "ffmpeg"
VIDEO_KINDS = (".mp4", ".gif")
FRAME_NAME = "frame_{:05d}.png"
_FRAME_GLOB_PREFIX, _FRAME_SUFFIX = "frame_", ".png"


class MovieError(RuntimeError):
    """A movie that cannot be written; the message says why in one line."""


def movie_kind(path) -> str:
    """'.mp4' or '.gif' by the name's ending, else 'frames' (a folder of PNGs)."""
    ext = os.path.splitext(os.fspath(path).rstrip("/" + os.sep))[1].lower()
    if ext in VIDEO_KINDS:
        return ext
    if ext and not os.path.isdir(path):
        raise MovieError(f"{path}: a movie is .mp4, .gif or a folder for PNG frames"
                         f" (a name without {ext})")
    return "frames"


def _ffmpeg():
    exe = shutil.which("ffmpeg")
    if exe is None:
        raise MovieError(f"writing .mp4 or .gif needs ffmpeg, which is not installed (Debian"
                         f" package {FFMPEG_PACKAGE}: apt-get install {FFMPEG_PACKAGE}); a"
                         f" folder of PNG frames needs no ffmpeg: give a folder name instead")
    return exe


def _is_frame_folder(path) -> bool:
    """An empty folder, or one holding only numbered frames (an earlier movie)."""
    return all(n.startswith(_FRAME_GLOB_PREFIX) and n.endswith(_FRAME_SUFFIX)
               for n in os.listdir(path))


def check_output(path) -> str:
    """Check before any work that *path* can take a movie; returns its kind.

    Raises MovieError when the folder it goes into is missing or not writeable, when a
    frames folder already holds other files, or when ffmpeg is needed and missing.
    """
    path = os.fspath(path)
    kind = movie_kind(path)
    target = path.rstrip("/" + os.sep) or path
    parent = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(parent):
        raise MovieError(f"{path}: cannot write: folder {parent} does not exist")
    if kind == "frames":
        if os.path.exists(target) and not os.path.isdir(target):
            raise MovieError(f"{path}: exists and is not a folder")
        if os.path.isdir(target) and not _is_frame_folder(target):
            raise MovieError(f"{path}: folder holds other files than frame_*.png;"
                             f" name a new or empty folder")
    else:
        if os.path.isdir(target):
            raise MovieError(f"{path}: is a folder")
        _ffmpeg()
    try:
        atomic.check(target, folder=kind == "frames")
    except OSError as e:
        raise MovieError(f"{path}: cannot write into folder {parent} ({e.strerror or e})") from None
    return kind


class MovieWriter:
    """Writes RGB frames to ``.mp4``, ``.gif`` or a folder of numbered PNGs.

    Args:
        path: output. ``.mp4`` is H.264 in yuv420p (widely playable; an odd width
            or height gets one black row or column of padding), ``.gif`` uses a
            palette made for each frame; any other name is a folder that receives
            ``frame_00000.png``, ``frame_00001.png``, ...
        fps: frames per second.

    Every frame must have the size of the first. Use as a context manager: leaving
    the block normally finishes the movie and renames it onto *path*; leaving it by
    an exception removes everything written.
    """

    def __init__(self, path, fps=24.0):
        self.path = os.fspath(path)
        try:
            fps = float(fps)
        except (TypeError, ValueError):
            fps = float("nan")
        if not (np.isfinite(fps) and 0 < fps <= 1000):
            raise MovieError(f"frame rate must lie between 0 and 1000 per second, got {fps!r}")
        self.fps = fps
        self.kind = check_output(self.path)
        self.frames = 0
        self.size = None
        self._target = self.path.rstrip("/" + os.sep) or self.path
        self._proc = None
        self._errors = deque(maxlen=20)
        self._reader = None
        try:
            self._out = atomic.Output(self._target, folder=self.kind == "frames")
        except OSError as e:
            raise MovieError(f"{self.path}: cannot write ({e.strerror or e})") from None
        self._temp = self._out.temp

    # ------------------------------------------------------------------ context

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            self.abort()
        return False

    # ------------------------------------------------------------------ frames

    def write(self, rgb) -> None:
        """Add one frame: (height, width, 3) uint8, row 0 at the top."""
        frame = np.asarray(rgb)
        if frame.ndim != 3 or frame.shape[2] != 3 or frame.dtype != np.uint8:
            raise MovieError(f"a frame must be (height, width, 3) uint8, got {frame.shape}"
                             f" {frame.dtype}")
        h, w = frame.shape[:2]
        if self.size is None:
            if h < 1 or w < 1:
                raise MovieError("a frame must have at least one pixel")
            self.size = (w, h)
            if self.kind != "frames":
                self._start()
        elif (w, h) != self.size:
            raise MovieError(f"frame {self.frames} is {w}x{h}, the movie is"
                             f" {self.size[0]}x{self.size[1]}")
        if self.kind == "frames":
            import matplotlib.image
            name = os.path.join(self._temp, FRAME_NAME.format(self.frames))
            try:
                matplotlib.image.imsave(name, frame, format="png")
            except OSError as e:
                raise MovieError(f"{self.path}: cannot write ({e.strerror or e})") from None
        else:
            try:
                self._proc.stdin.write(np.ascontiguousarray(frame).tobytes())
            except (BrokenPipeError, OSError):
                self._proc.wait()
                raise MovieError(self._failure()) from None
        self.frames += 1

    def _command(self):
        w, h = self.size
        cmd = [_ffmpeg(), "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
               "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-r", f"{self.fps:g}",
               "-i", "pipe:0"]
        if self.kind == ".mp4":
            cmd += ["-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-crf", "18", "-movflags", "+faststart", "-f", "mp4"]
        else:
            cmd += ["-vf", "split[a][b];[a]palettegen=stats_mode=single[p];"
                           "[b][p]paletteuse=new=1", "-loop", "0", "-f", "gif"]
        return cmd + [self._temp]

    def _start(self):
        try:
            self._proc = subprocess.Popen(self._command(), stdin=subprocess.PIPE,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        except OSError as e:
            raise MovieError(f"cannot start ffmpeg ({e.strerror or e})") from None
        # drain ffmpeg's messages as they come, so that a chatty ffmpeg cannot stall
        # on a full pipe while this side waits to write
        self._reader = threading.Thread(target=self._drain, daemon=True)
        self._reader.start()

    def _drain(self):
        for line in self._proc.stderr:
            text = line.decode("utf-8", "replace").strip()
            if text:
                self._errors.append(text)

    def _failure(self):
        if self._reader is not None:
            self._reader.join(timeout=5)
        last = self._errors[-1] if self._errors else f"exit status {self._proc.returncode}"
        return f"{self.path}: ffmpeg failed: {last}"

    # ------------------------------------------------------------------ finish

    def close(self) -> None:
        """Finish the movie and rename it onto the output name."""
        if self._temp is None:
            return
        try:
            if self.frames == 0:
                raise MovieError(f"{self.path}: no frames to write")
            if self._proc is not None:
                try:
                    self._proc.stdin.close()
                except OSError:
                    pass
                status = self._proc.wait()
                if self._reader is not None:
                    self._reader.join(timeout=5)
                if status != 0:
                    raise MovieError(self._failure())
            self._install()
        except BaseException:
            self.abort()
            raise
        self._temp = None

    def _install(self):
        target = self._target
        if self.kind == "frames" and os.path.isdir(target) and not _is_frame_folder(target):
            raise MovieError(f"{self.path}: folder now holds other files than"
                             f" frame_*.png; frames left out")
        try:
            self._out.commit()
        except OSError as e:
            raise MovieError(f"{self.path}: cannot write ({e.strerror or e})") from None

    def abort(self) -> None:
        """Stop and remove everything written so far."""
        if self._proc is not None and self._proc.poll() is None:
            self._proc.kill()
            try:
                self._proc.stdin.close()
            except OSError:
                pass
            self._proc.wait()
        if self._temp is not None:
            self._out.discard()
            self._temp = None


def write_movie(output, frames, fps=24.0, *, total=None, progress=None, desc="frames"):
    """Write RGB frames ((height, width, 3) uint8, as an iterable) to *output*.

    *output* ends in ``.mp4`` or ``.gif``, or names a folder for numbered PNGs (see
    :class:`vantorix.video.MovieWriter`). *progress* is a tqdm bar over the frames:
    None (default) on a terminal only, True always, False never. Returns the number
    of frames written.
    """
    writer = MovieWriter(output, fps=fps)
    bar = None
    if progress is not False:
        try:
            from tqdm import tqdm
            bar = tqdm(total=total, desc=desc, unit="frame", leave=True,
                       disable=None if progress is None else False)
        except ImportError:  # pragma: no cover - Debian package python3-tqdm
            bar = None
    try:
        with writer:
            for rgb in frames:
                writer.write(rgb)
                if bar is not None:
                    bar.update(1)
    finally:
        if bar is not None:
            bar.close()
    return writer.frames
