#!/usr/bin/env python3
"""Adds the noisy and reverberant copies of the voice study's clean sentences (material.sh):
pink noise 20 and 10 dB under the speech and a room with a 0.6 s reverberation time, made as the
evaluation makes them (tests/core/speakers/SpeakerEvaluation.h)."""
import glob, re, sys
import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal

RATE = 16000


def pink(count, seed):
    white = np.random.default_rng(seed).standard_normal(count)
    b0 = scipy.signal.lfilter([0.0990460], [1, -0.99765], white)
    b1 = scipy.signal.lfilter([0.2965164], [1, -0.96300], white)
    b2 = scipy.signal.lfilter([1.0526913], [1, -0.57000], white)
    return b0 + b1 + b2 + white * 0.1848


def with_noise(x, below_db, seed):
    speech = np.abs(x) > 1e-3
    level = np.sqrt(np.mean(x[speech] ** 2))
    noise = pink(len(x), seed)
    return np.clip(x + noise * level * 10 ** (-below_db / 20) / np.sqrt(np.mean(noise ** 2)), -1, 1)


def room_response(decay_seconds, seed):
    count = int(decay_seconds * RATE)
    random = np.random.default_rng(seed)
    tail = np.zeros(count)
    smoothed = 0.0
    for i in range(48, count):
        t = i / RATE
        closing = min(0.95, 0.2 + 0.75 * t / decay_seconds)
        smoothed = closing * smoothed + (1 - closing) * random.standard_normal()
        tail[i] = np.exp(-6.9078 * t / decay_seconds) * smoothed
    response = tail / np.sqrt(np.sum(tail ** 2))
    response[0] = 1.0
    return response


ROOMS = [room_response(0.6, seed) for seed in range(4)]


def in_room(x, seed):
    y = scipy.signal.fftconvolve(x, ROOMS[seed % len(ROOMS)])[: len(x)]
    return y * np.max(np.abs(x)) / np.max(np.abs(y))


def main(folder):
    for path in sorted(glob.glob(f"{folder}/v*_t?.wav")):
        voice, text = map(int, re.search(r"v(\d+)_t(\d)\.wav$", path).groups())
        rate, samples = wavfile.read(path)
        assert rate == RATE
        x = samples.astype(np.float64) / 32768
        seed = voice * 100 + text
        for name, y in (("n20", with_noise(x, 20, seed)), ("n10", with_noise(x, 10, seed + 7)), ("room", in_room(x, seed))):
            wavfile.write(f"{path[:-4]}_{name}.wav", RATE, (np.clip(y, -1, 1) * 32767).astype(np.int16))


if __name__ == "__main__":
    main(sys.argv[1])
