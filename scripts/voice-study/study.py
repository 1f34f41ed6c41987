#!/usr/bin/env python3
"""Compares the built-in voice extractor with a Gaussian-mixture supervector front end on the
material of material.sh, measured with the analysis's own frame measurements.

Voices: the front end is fitted on the extractor's 28 reference voices; scores are calibrated
on 12 unused espeak-ng variants (200-211); everything printed is judged on 12 other unused
variants (212-223) and six festival voices of real people (100-105). Each voice is enrolled
from two clean sentences (about 12 s, a sparse profile: bound at 0.72, suggested at 0.60) and
heard again in six other sentences through each channel.

Per channel it prints the equal error rate of the raw scores, then, with every test voice
enrolled: own voice bound / suggested / someone else bound, and with the voice's own profile
taken away: strangers bound (someone else's profile reaches 0.72). Then, sentence against
sentence within each channel, the equal error rate and the 98th percentile of different
voices' cosines.

Usage: study.py FOLDER [components] [nuisance directions] [q60,q72,q85]
Needs python3-numpy, python3-scipy and python3-sklearn.
"""
import re, sys, pathlib
import numpy as np
from sklearn.mixture import GaussianMixture

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHANNELS = ["clean", "tel", "lap", "n20", "n10", "room"]
FITTING = list(range(28))
CALIBRATION = list(range(200, 212))
TEST = list(range(212, 224)) + list(range(100, 106))
ENROLMENT = [0, 1]
TRIALS = range(2, 8)

folder = sys.argv[1]
components = int(sys.argv[2]) if len(sys.argv) > 2 else 64
nuisance = int(sys.argv[3]) if len(sys.argv) > 3 else 40
# The shares of the calibration voices' different-voice scores put under 0.60, 0.72 and 0.85.
QUANTILES = [float(q) for q in (sys.argv[4] if len(sys.argv) > 4 else "0.95,0.98,0.995").split(",")]

_frames = {}


def measured(voice, text, channel):
    """All frames of a file: energy, pitch, pitch strength, 12 cepstra, 12 telephone-band cepstra."""
    key = (voice, text, channel)
    if key not in _frames:
        suffix = "" if channel == "clean" else "_" + channel
        _frames[key] = np.fromfile(f"{folder}/v{voice}_t{text}{suffix}.wav.frames", dtype="<f4").reshape(-1, 27)
    return _frames[key]


def speech(frames):
    energy = frames[:, 0]
    return frames[energy > max(energy.max() - 40, -32)]


# ---- the built-in extractor, from its shipped transform and calibration
header = (ROOT / "src/core/speakers/SpeakerReferenceTransform.h").read_text()


def constants(name):
    body = re.search(name + r"[^{]*\{(.*?)\};", header, re.S).group(1)
    return np.array([float(x) for x in re.findall(r"[-+]?\d*\.?\d+(?:[eE][-+]?\d+)?", body)])


CENTRE = constants("kFeatureCentre")
PROJECTION = constants("kProjection").reshape(16, -1)
SHIPPED = (np.concatenate([[-1], constants("kScoreCosines"), [1]]), np.concatenate([[-1], constants("kScoreValues"), [1]]))


def builtin(voice, texts, channel):
    f = np.vstack([speech(measured(voice, t, channel)) for t in texts])
    voiced = f[(f[:, 2] > 0.7) & (f[:, 1] > 0)]
    band, wide, pitch = voiced[:, 15:27], voiced[:, 3:15], np.log2(voiced[:, 1])
    x = np.concatenate([band.mean(0), band.std(0), wide.mean(0), [pitch.mean(), pitch.std()]])
    z = PROJECTION @ (x - CENTRE)
    return z / np.linalg.norm(z)


# ---- the supervector front end
def deltas(x):
    p = np.pad(x, ((2, 2), (0, 0)), mode="edge")
    return (2 * (p[4:] - p[:-4]) + (p[3:-1] - p[1:-3])) / 10


def frame_features(voice, text, channel):
    """Both sets of cepstra of the speech frames, less their mean over the sentence, with deltas."""
    x = speech(measured(voice, text, channel))[:, 3:27]
    x = x - x.mean(0)
    return np.hstack([x, deltas(x)])


def supervector_front_end(relevance=16.0):
    data = np.vstack([frame_features(v, t, c)[::3] for v in FITTING for t in range(8) for c in CHANNELS])
    mixture = GaussianMixture(components, covariance_type="diag", max_iter=80, random_state=0, reg_covar=1e-3).fit(data)
    scale = np.sqrt(mixture.weights_)[:, None] / np.sqrt(mixture.covariances_)

    def supervector(voice, texts, channel):
        x = np.vstack([frame_features(voice, t, channel) for t in texts])
        posteriors = mixture.predict_proba(x)
        counts = posteriors.sum(0)
        firsts = posteriors.T @ x
        adapt = (counts / (counts + relevance))[:, None]
        means = adapt * firsts / np.maximum(counts, 1e-9)[:, None] + (1 - adapt) * mixture.means_
        return ((means - mixture.means_) * scale).ravel()

    # What varies within one voice (its sentences, the channels) is projected away.
    within = []
    for v in FITTING:
        s = np.array([supervector(v, [t], c) for t in range(8) for c in CHANNELS])
        within.append(s - s.mean(0))
    directions = np.linalg.svd(np.vstack(within), full_matrices=False)[2][:nuisance]

    def embed(voice, texts, channel):
        z = supervector(voice, texts, channel)
        z = z - directions.T @ (directions @ z)
        return z / np.linalg.norm(z)

    return embed


# ---- calibration and the tables
def quality(voice, text, channel):
    """How far the loud frames stand above the quiet ones, in dB: low in noise and in a room."""
    energy = measured(voice, text, channel)[:, 0]
    return np.percentile(energy, 95) - np.percentile(energy, 15)


def impostor_scores(embed, voices):
    profiles = np.array([embed(v, ENROLMENT, "clean") for v in voices])
    scores, qualities = [], []
    for i, v in enumerate(voices):
        for t in TRIALS:
            for c in CHANNELS:
                scores.append(np.delete(profiles @ embed(v, [t], c), i))
                qualities.append(quality(v, t, c))
    return scores, np.array(qualities)


def pooled_calibration(embed):
    scores, _ = impostor_scores(embed, CALIBRATION)
    points = np.quantile(np.concatenate(scores), QUANTILES)
    return lambda cosines, q: np.interp(cosines, [-1, *points, 1], [-1, 0.60, 0.72, 0.85, 1])


def quality_calibration(embed):
    """The points of the calibration as straight lines in the trial's quality."""
    scores, qualities = impostor_scores(embed, CALIBRATION)
    edges = np.quantile(qualities, np.linspace(0, 1, 7))
    middles, points = [], []
    for low, high in zip(edges[:-1], edges[1:]):
        chosen = (qualities >= low) & (qualities <= high)
        middles.append(qualities[chosen].mean())
        points.append(np.quantile(np.concatenate([s for s, c in zip(scores, chosen) if c]), QUANTILES))
    lines = [np.polyfit(middles, np.array(points)[:, j], 1) for j in range(3)]

    def calibrated(cosines, q):
        at = np.maximum.accumulate([np.polyval(line, q) for line in lines])
        return np.interp(cosines, [-1, *at, 1], [-1, 0.60, 0.72, 0.85, 1])

    return calibrated


def table(name, embed, calibrated):
    profiles = np.array([embed(v, ENROLMENT, "clean") for v in TEST])
    cells = []
    for c in CHANNELS:
        bound = suggested = other = strangers = trials = 0
        own, others = [], []
        for i, v in enumerate(TEST):
            for t in TRIALS:
                cosines = profiles @ embed(v, [t], c)
                own.append(cosines[i])
                others.extend(np.delete(cosines, i))
                s = calibrated(cosines, quality(v, t, c))
                best = int(np.argmax(s))
                trials += 1
                bound += best == i and s[best] >= 0.72
                suggested += best == i and 0.60 <= s[best] < 0.72
                other += best != i and s[best] >= 0.72
                strangers += np.delete(s, i).max() >= 0.72
        eer = equal_error_rate(np.array(own), np.array(others))
        cells.append(f"{c} {100 * eer:4.1f}% {100 * bound / trials:3.0f}/{100 * suggested / trials:3.0f}/{100 * other / trials:3.0f} {100 * strangers / trials:3.0f}")
    print(f"{name:34s} " + " | ".join(cells), flush=True)


def equal_error_rate(own, others):
    grid = np.quantile(np.concatenate([own, others]), np.linspace(0, 1, 400))
    return min(max(np.mean(own < x), np.mean(others >= x)) for x in grid)


def within_channels(name, embed):
    """Sentence against sentence in one channel, as the grouping compares turns: the equal error
    rate, and the 98th percentile of different voices' cosines (how the scale moves)."""
    cells = []
    for c in CHANNELS:
        x = np.array([embed(v, [t], c) for v in TEST for t in range(8)])
        voice = np.repeat(TEST, 8)
        upper = np.triu_indices(len(x), 1)
        cosines = (x @ x.T)[upper]
        same = (voice[:, None] == voice[None, :])[upper]
        eer = equal_error_rate(cosines[same], cosines[~same])
        cells.append(f"{c} {100 * eer:4.1f}% {np.quantile(cosines[~same], 0.98):5.2f}")
    print(f"{name + ', within a channel':34s} " + " | ".join(cells), flush=True)


print("channel: equal error rate, own voice bound/suggested/someone else bound %, strangers bound %")
table("built-in, shipped calibration", builtin, lambda x, q: np.interp(x, *SHIPPED))
table("built-in, calibrated here", builtin, pooled_calibration(builtin))
table("built-in, by quality", builtin, quality_calibration(builtin))
front_end = supervector_front_end()
name = f"supervectors {components}x48, -{nuisance}"
table(name, front_end, pooled_calibration(front_end))
table(name + ", by quality", front_end, quality_calibration(front_end))
print("\nchannel: equal error rate, 98th percentile of different voices' cosines")
within_channels("built-in", builtin)
within_channels(name, front_end)
