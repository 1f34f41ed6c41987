#!/usr/bin/env python3
"""The real human voices of the speaker evaluation (tests/core/speakers/real-voices.tsv), for
fitting scripts: which speakers are on which side of the split and where their clips are,
decoded by ffmpeg to 16 kHz mono float32 (the same samples as the tests, which decode them with
the importer's media decoder).

Only the "fit" side may be fitted or tuned on; the "heldout" side is judged only.

As a module (importlib, the file name has a hyphen):
    found = importlib.util.spec_from_file_location("real_voices", "scripts/real-voices.py")
    ...; real_voices.speakers("fit") -> [Speaker], real_voices.clips(speaker) -> [path],
    real_voices.decode(path) -> array of float32
As a program: prints each speaker with its side, sex and number of clips; with --check, exits
non-zero when a package's clips are missing.
"""
import array
import glob
import os
import subprocess
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.environ.get("ORVELLA_REAL_VOICES_LIST", os.path.join(ROOT, "tests/core/speakers/real-voices.tsv"))
MATERIAL = os.environ.get("ORVELLA_REAL_VOICES_ROOT", "/")


@dataclass
class ClipSet:
    language: str
    kind: str
    band: str
    package: str
    globs: list
    excepted: set


@dataclass
class Speaker:
    id: str
    sex: str
    held_out: bool
    clip_sets: list = field(default_factory=list)


def read_list(path=LIST):
    result = {}
    header = True
    with open(path, encoding="utf-8") as rows:
        for row in rows:
            if not row.strip() or row.startswith("#"):
                continue
            if header:
                header = False
                continue
            f = row.rstrip("\n").split("\t")
            sid, sex, side = f[0], f[1], f[2]
            assert side in ("fit", "heldout"), row
            speaker = result.setdefault(sid, Speaker(sid, sex, side == "heldout"))
            assert speaker.sex == sex and speaker.held_out == (side == "heldout"), row
            speaker.clip_sets.append(ClipSet(f[3], f[4], f[5], f[6], f[7].split(), set() if f[8] == "-" else set(f[8].split(","))))
    return list(result.values())


def speakers(side=None):
    """All speakers, or those of one side ("fit" or "heldout")."""
    return [s for s in read_list() if side is None or s.held_out == (side == "heldout")]


def clip_files(clip_set):
    files = []
    for pattern in clip_set.globs:
        for path in glob.glob(os.path.join(MATERIAL, pattern)):
            if os.path.splitext(os.path.basename(path))[0] not in clip_set.excepted:
                files.append(path)
    return sorted(files, key=lambda p: p.encode())


def clips(speaker, language=None):
    """A speaker's clips: its 16 kHz rows where it has any, else its 8 kHz ones."""
    rows = [c for c in speaker.clip_sets if language is None or c.language == language]
    wide = any(c.band == "16k" for c in rows)
    return [p for c in rows if (c.band == "16k") == wide for p in clip_files(c)]


def decode(path):
    fmt = ["-f", "g722"] if path.endswith(".g722") else ["-f", "gsm"] if path.endswith(".gsm") else []
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", *fmt, "-i", path, "-map", "0:a:0", "-ar", "16000", "-ac", "1",
                          "-f", "f32le", "-"], check=True, capture_output=True).stdout
    samples = array.array("f")
    samples.frombytes(out)
    return samples


if __name__ == "__main__":
    missing = set()
    for s in read_list():
        for c in s.clip_sets:
            if not clip_files(c):
                missing.add(c.package)
        print(f"{s.id:16} {'heldout' if s.held_out else 'fit':8} {s.sex:6} {len(clips(s)):5} clips")
    if missing:
        print("missing: " + " ".join(sorted(missing)), file=sys.stderr)
        if "--check" in sys.argv:
            sys.exit(1)
