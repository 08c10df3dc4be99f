"""What the end-to-end run heard, judged: the pitch of each note, notes cut
and restarted by the next click, and dropouts, on the recording of the sink's
monitor. Kept apart from the driver (run_e2e.py) so that it can be tested on
synthetic recordings (test_judge.py).
"""
import array
import math
import operator
import re
import subprocess
import wave

# The null sink's rate, and the recording's: the program's own and PipeWire's
# clock, as most hardware runs. At 44.1 kHz both the sink and the recorder
# resampled, which is not in what a user hears, and dated notes a millisecond
# or more late.
RATE = 48000
CHANNELS = 2
CUT, RESTART = "cut", "restart"

SOUND_DBFS = -60.0         # a stretch louder than this is sounding (notes play at -40..-50)
ONSET_DBFS = -55.0         # the first 10 ms frame above this is where a note starts
CUT_DROP_DB = 20.0         # a cut note's own pitch falls by at least this much
RESTART_RISE_DB = 3.0      # a restarted note rises again by at least this much
# A run of this many near-silent samples inside a note is a dropout. PipeWire
# resamples what it plays, so a gap it fills in is near zero, not exact zeros.
GAP_SAMPLES = 32
NEAR_ZERO = 3e-5           # -90 dBFS; a note never passes this low while it sounds
# A note sounds until the next press, or until its 10 ms frames fall below
# this for good (its release has died away); it is judged all that time. Its
# waveform stays well clear of NEAR_ZERO down to this level.
SOUNDING_DBFS = -70.0
# Every note must sound at least this long (its file holds one second).
SHORTEST_NOTE = 0.5
# Silence this long after a phase's last note is its end, not a gap in it.
DIED_AWAY = 0.3
# A press's own silence (the old note cut, the new one not yet sounding) ends
# where the new note starts: within this much before the onset estimate, or
# this little after it.
PRESS_GAP_SEARCH = RATE // 25
PRESS_GAP_TOLERANCE = RATE // 200
# The synth fades a note cut by the next press out over this many frames (a
# raised cosine, to nothing at the last), beneath the new note's first ones:
# it mixes the old note's next frames into the new note's block instead of
# holding the new note back to play them first.
CUT_FADE_FRAMES = 64


class Failure(Exception):
    """A check or a set-up step failed; the message says which and why."""


def quiet_runs(mono, first, last):
    """(start, length) of each run of at least GAP_SAMPLES near-silent samples
    that starts in [first, last); one still running at `last` is followed to
    its end (or the recording's)."""
    runs, i, last = [], max(0, first), min(last, len(mono))
    while i < last:
        if abs(mono[i]) >= NEAR_ZERO:
            i += 1
            continue
        start = i
        while i < len(mono) and abs(mono[i]) < NEAR_ZERO:
            i += 1
        if i - start >= GAP_SAMPLES:
            runs.append((start, i - start))
    return runs


def key_level(mono, key, start, end):
    """Level in dB of the key's fundamental over samples [start, end) (Hann-windowed Goertzel)."""
    a, b = max(0, start), min(end, len(mono))
    n = b - a
    if n <= 1:
        return -200.0
    coeff = 2 * math.cos(2 * math.pi * 440.0 * 2 ** ((key - 69) / 12) / RATE)
    s1 = s2 = 0.0
    for i in range(n):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))
        s0 = mono[a + i] * w + coeff * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    amplitude = 2 * math.sqrt(max(power, 0.0)) / (n / 2)
    return 20 * math.log10(amplitude) if amplitude > 0 else -200.0


def refine_onset(mono, key, estimate):
    """Where the key's note starts, to a few ms: the first 2 ms step, from
    PRESS_GAP_SEARCH before the estimate to twice that after it, where its fundamental over the next
    20 ms comes within 6 dB of its level in the 100 ms that follow (the note
    then fills about half of them). The estimate itself for a key that
    sounded already (a note restarted), or none."""
    if key is None:
        return estimate
    step, span = RATE // 500, RATE // 50
    after = max(key_level(mono, key, t, t + span)
                for t in range(estimate, estimate + RATE // 10, span // 2))
    if key_level(mono, key, estimate - PRESS_GAP_SEARCH - span,
                 estimate - PRESS_GAP_SEARCH) > after - 6:
        return estimate
    # The estimate comes from 40 ms windows: it may be as early as that.
    for t in range(estimate - PRESS_GAP_SEARCH - span // 2, estimate + 2 * PRESS_GAP_SEARCH, step):
        if key_level(mono, key, t, t + span) > after - 6:
            return t + span // 2
    return estimate


def cut_gain(i):
    """The output's gain on a cut note's frame `i` from the cut."""
    return 0.5 * (1 + math.cos(math.pi * (i + 1) / (CUT_FADE_FRAMES + 1)))


def cut_dip(mono, estimate):
    """Where a note that starts under the one before begins, or None: the
    output fades the old note out beneath the new note's first
    CUT_FADE_FRAMES, and the new note's head (a piano's attack, from some
    30 dB below the old note) is lost under the fade, so the note begins
    where the old one starts to fade. A note dated by its pitch alone (a
    slow attack, a low key) comes in later than its first sample.

    The fade is fitted to the old note itself rather than read off a level:
    a level over a few samples swings with the old waveform (a low key
    crossing zero hides most of the fade), and a fast attack fills the dip
    after the fade before it gets deep. Looked for from PRESS_GAP_SEARCH
    before the estimate to a quarter of that after it; None where the old
    note does not stop there."""
    fade = CUT_FADE_FRAMES
    first = estimate - PRESS_GAP_SEARCH
    last = estimate + PRESS_GAP_SEARCH // 4
    # The old note, predicted by itself one lag earlier: the lag it repeats
    # at best just before the search, at least two fades long so that what
    # the fit looks at after the cut is predicted from before it.
    span = RATE // 50
    lags = range(2 * fade, RATE // 50)
    if first - span - lags[-1] < 0 or last + fade > len(mono):
        return None
    ref = mono[first - span:first]
    ref_energy = sum(map(operator.mul, ref, ref))

    def likeness(lag):
        back = mono[first - span - lag:first - lag]
        return sum(map(operator.mul, ref, back)) / math.sqrt(
            max(ref_energy * sum(map(operator.mul, back, back)), 1e-30))

    lag = max(lags, key=likeness)
    # Running sums from `start`: of the recording, of the prediction, and of
    # what the prediction misses.
    start = first - 3 * fade
    heard, predicted, missed = [0.0], [0.0], [0.0]
    for t in range(start, last + fade):
        now, was = mono[t], mono[t - lag]
        heard.append(heard[-1] + now * now)
        predicted.append(predicted[-1] + was * was)
        missed.append(missed[-1] + (now - was) ** 2)

    def total(sums, a, b):
        return sums[b - start] - sums[a - start]

    # The old note has stopped by the end of the first fade-long stretch the
    # prediction misses by a quarter of its energy: within two fades of the
    # cut, before the new note (which may resemble the old one, an octave
    # up, say) has sounded long. The fit looks no further.
    end = next((t + fade for t in range(first, last)
                if 0 < total(predicted, t, t + fade) <= 4 * total(missed, t, t + fade)), None)
    if end is None:
        return None

    # The cut: where the prediction, faded by the output's own gain and
    # silent after the fade, fits the three fades up to there best.
    def misfit(cut):
        faded = min(fade, end - cut)
        return (total(missed, end - 3 * fade, cut)
                + sum((mono[cut + i] - cut_gain(i) * mono[cut + i - lag]) ** 2
                      for i in range(faded))
                + total(heard, cut + faded, end))

    return min(range(end - 2 * fade, end - fade // 4 + 1), key=misfit)


def dropouts(mono, onset, end, next_onset=None):
    """The dropouts of a note that starts at sample `onset`, in samples: runs of
    near silence from its onset up to `end`, one running past `end` included.
    Runs that end before the note starts (at most PRESS_GAP_TOLERANCE after
    the onset) are the press's own silence, or a dying tail's zero crossings
    before it, not dropouts; the last of them, from PRESS_GAP_SEARCH before
    the onset, is the press silence. So is a run that goes on into the next
    note's press silence.
    Returns (dropouts as (start, length), the press silence or None)."""
    runs = quiet_runs(mono, onset - PRESS_GAP_SEARCH, end)
    before = [r for r in runs if r[0] + r[1] <= onset + PRESS_GAP_TOLERANCE]
    press = before[-1] if before else None
    found = []
    for run in runs:
        ends = run[0] + run[1]
        if ends <= onset + PRESS_GAP_TOLERANCE:
            continue
        if (next_onset is not None and ends > end
                and next_onset - PRESS_GAP_SEARCH <= ends <= next_onset + PRESS_GAP_TOLERANCE):
            continue
        found.append(run)
    return found, press


class Sound:
    """A recording of the sink's monitor: float32 stereo at RATE, heard as mono."""

    def __init__(self, path, mono=None):
        self.path = path
        if mono is None:
            samples = array.array("f")
            with open(path, "rb") as f:
                samples.frombytes(f.read())
            mono = array.array("f", (0.5 * (samples[2 * i] + samples[2 * i + 1])
                                     for i in range(len(samples) // CHANNELS)))
        self.mono = mono
        frames = len(mono)
        self.duration = frames / RATE
        step = RATE // 100
        self.frame_db = []
        for start in range(0, frames - step + 1, step):
            chunk = self.mono[start:start + step]
            power = sum(s * s for s in chunk) / step
            self.frame_db.append(10 * math.log10(power) if power > 0 else -200.0)

    def sounding_end(self, start, end, last_note=False):
        """Where the sound that begins at `start` (seconds) dies away before
        `end`: the end of the last 10 ms frame above SOUNDING_DBFS, at least
        SHORTEST_NOTE after `start` and at most `end`. A phase's last note,
        which no press follows, has died away at the first DIED_AWAY of
        quiet frames after SHORTEST_NOTE (whatever plays later is not its)."""
        last, quiet = None, 0
        first = max(0, int(start * 100))
        for i in range(first, min(len(self.frame_db), int(end * 100))):
            if self.frame_db[i] > SOUNDING_DBFS:
                last, quiet = i, 0
            else:
                quiet += 1
                if last_note and quiet * 0.01 >= DIED_AWAY and i - first >= SHORTEST_NOTE * 100:
                    break
        sounded = (last + 1) / 100 if last is not None else start
        if sounded < end:
            # Died away: the silence that follows starts in its last frame,
            # and is its end, not a gap in it.
            sounded -= 0.02
        return min(end, max(sounded, start + SHORTEST_NOTE))

    def onset(self, start, end):
        """Start of the first 10 ms frame above the onset level in [start, end]."""
        for i in range(max(0, int(start * 100)), min(len(self.frame_db), int(end * 100))):
            if self.frame_db[i] > ONSET_DBFS:
                return i / 100
        return None

    def pitch_onset(self, key, start, end):
        """Where the key's fundamental rises by 12 dB within 10 ms steps, or None."""
        t = start
        while t < end:
            now = self.level_at(key, t, t + 0.04)
            if now > SOUND_DBFS - 10 and now >= self.level_at(key, t - 0.06, t - 0.02) + 12:
                return t
            t += 0.01
        return None

    def peak_db(self, start, end):
        frames = self.frame_db[max(0, int(start * 100)):max(0, int(end * 100))]
        return max(frames, default=-200.0)

    def level_at(self, key, start, end):
        """Level in dB of the key's fundamental over [start, end] (Hann-windowed Goertzel)."""
        a, b = int(start * RATE), min(int(end * RATE), len(self.mono))
        n = b - a
        if n <= 0:
            return -200.0
        freq = 440.0 * 2 ** ((key - 69) / 12)
        coeff = 2 * math.cos(2 * math.pi * freq / RATE)
        s1 = s2 = 0.0
        for i in range(n):
            w = 0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))
            s0 = self.mono[a + i] * w + coeff * s1 - s2
            s2, s1 = s1, s0
        power = s1 * s1 + s2 * s2 - coeff * s1 * s2
        amplitude = 2 * math.sqrt(max(power, 0.0)) / (n / 2)
        return 20 * math.log10(amplitude) if amplitude > 0 else -200.0

    def save_wav(self, path):
        with wave.open(str(path), "wb") as out:
            out.setnchannels(1)
            out.setsampwidth(2)
            out.setframerate(RATE)
            out.writeframes(array.array("h", (int(max(-1.0, min(1.0, s)) * 32767)
                                              for s in self.mono)).tobytes())


class Checks:
    def __init__(self, probe, sound, failing_gap_ms=0.0):
        """Every dropout is counted and printed; one at least `failing_gap_ms`
        long (0: any) fails the run."""
        self.probe, self.sound = probe, sound
        self.failed = []
        self.dropouts = 0
        # Every note judged: phase, what, dropouts, longest (ms), the seconds
        # judged, and its first sample (the end of its press silence, else
        # where its pitch comes in; None for a repeated pitch without one).
        self.notes = []
        self.phase = None
        self.failing_gap = failing_gap_ms * RATE / 1000

    def expect(self, ok, what):
        print(("PASS  " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failed.append(what)

    def key(self, start, end):
        out = subprocess.run([self.probe, self.sound.path, str(RATE), f"{start:.3f}",
                              f"{end:.3f}"], capture_output=True, text=True, timeout=20)
        match = re.match(r"key (\S+) rms (\S+)", out.stdout)
        if out.returncode != 0 or not match:
            raise Failure(f"pitch probe failed: {out.stdout}{out.stderr}")
        key = None if match.group(1) == "none" else round(float(match.group(1)))
        return key, float(match.group(2))

    def align(self, what, click_time):
        """Offset between a click's time and its note in the recording."""
        onset = self.sound.onset(click_time - 0.2, click_time + 1.0)
        if onset is None:
            raise Failure(f"no sound at all after {what} (was the key chosen? "
                          "does the program reach the audio server?)")
        return onset - click_time

    def sounds(self, what, key, start, end):
        heard, rms = self.key(start, end)
        self.expect(heard == key and rms > SOUND_DBFS,
                    f"{what} sounds MIDI key {key} (heard {heard} at {rms:.1f} dBFS)")

    def cut(self, what, key, at):
        before = self.sound.level_at(key, at - 0.3, at - 0.02)
        after = self.sound.level_at(key, at + 0.15, at + 0.45)
        self.expect(after <= before - CUT_DROP_DB,
                    f"{what}: key {key} stops at the next click "
                    f"({before:.1f} dB before, {after:.1f} dB after)")

    def count_dropouts(self, what, key, onset, end, next_onset, judged):
        """Dropouts in the note of `key` whose onset is estimated at `onset`
        (seconds), judged up to `end`; `next_onset` is the next note's, if any.
        A note of the same pitch as the one before (key None) has no pitch of
        its own to find: where the old note was cut, the end of the first
        near-silent run within PRESS_GAP_SEARCH of the estimate is its start."""
        estimate = int(onset * RATE)
        if key is None:
            cut = quiet_runs(self.sound.mono, estimate - PRESS_GAP_SEARCH, estimate + PRESS_GAP_SEARCH)
            if cut:
                estimate = sum(cut[0])
            key_known = bool(cut)
        else:
            key_known = True
        onset = refine_onset(self.sound.mono, key, estimate) / RATE
        found, press = dropouts(self.sound.mono, int(onset * RATE), int(end * RATE),
                                None if next_onset is None else int(next_onset * RATE))
        longest = max((length for _, length in found), default=0)
        where = ", ".join(f"{start / RATE:.3f} s" for start, _ in found)
        silence = (f"press silence {1000 * press[1] / RATE:.1f} ms to {sum(press) / RATE:.3f} s"
                   if press else "no press silence")
        print(f"NOTE  {what}: {len(found)} dropouts in its {end - onset:.2f} s"
              f"{f', longest {1000 * longest / RATE:.1f} ms, at ' + where if found else ''}"
              f" (onset {onset:.3f} s, {silence})", flush=True)
        self.dropouts += len(found)
        if press:
            first = sum(press)
        elif key is not None:
            dip = cut_dip(self.sound.mono, int(onset * RATE))
            first = dip if dip is not None else int(onset * RATE)
        else:
            first = int(onset * RATE) if key_known else None
        self.notes.append({"phase": self.phase, "what": what, "dropouts": len(found),
                           "longest_ms": 1000 * longest / RATE,
                           "seconds": max(0.0, end - onset), "first_sample": first})
        failing = [length for _, length in found if length >= self.failing_gap]
        if judged:
            self.expect(not failing, f"{what}: {len(failing)} dropouts while it sounds"
                        + (f" of {self.failing_gap * 1000 / RATE:.0f} ms or more"
                           if self.failing_gap else ""))

    def restart(self, what, at):
        before = self.sound.peak_db(at - 0.06, at - 0.01)
        # A busy machine may start the new note a little after the expected moment.
        after = self.sound.peak_db(at, at + 0.3)
        self.expect(after >= before + RESTART_RISE_DB,
                    f"{what}: the note starts again ({before:.1f} dBFS before, "
                    f"{after:.1f} dBFS after)")



def judge(checks, phases):
    for phase, facts, clicks, *rest in phases:
        # When the phase's program was stopped, where given: its last note
        # is judged no further.
        stopped = rest[0] if rest else None
        print(f"--- {phase}", flush=True)
        checks.phase = phase
        for ok, what in facts:
            checks.expect(ok, what)
        offset = checks.align(clicks[0][0], clicks[0][3])
        times, previous = [], None
        for button, key, _, at in clicks:
            # The delay from click to sound varies with the machine's load:
            # each note of a new pitch fixes it again where that pitch begins.
            if key is not None and key != previous:
                onset = checks.sound.pitch_onset(key, at + offset - 0.15, at + offset + 0.8)
                if onset is not None:
                    offset = onset - at
            times.append(at + offset)
            previous = key
        times.append(checks.sound.duration if stopped is None
                     else min(checks.sound.duration, stopped + offset))
        previous_key = None
        for i, (button, key, effect, _) in enumerate(clicks):
            start, following = times[i], times[i + 1]
            new_pitch, previous_key = key != previous_key, key
            window = (start + 0.08, min(start + 0.5, following - 0.03))
            if key is None:
                _, rms = checks.key(start + 0.2, min(start + 0.6, following - 0.03))
                checks.expect(rms < SOUND_DBFS, f"{button}: no sound ({rms:.1f} dBFS)")
                continue
            checks.sounds(button, key, *window)
            # Every note is judged, the first ones and the first after the
            # output was released included, over all the time it sounds: up
            # to the next press, or until it has died away. The region just
            # before the next note belongs to that note's search for its
            # press silence.
            last = i + 1 == len(clicks)
            end = checks.sound.sounding_end(
                start, following - (0 if last else PRESS_GAP_SEARCH / RATE), last_note=last)
            checks.count_dropouts(button, key if new_pitch else None, start, end,
                                  None if last else following, judged=True)
            if effect == CUT:
                checks.cut(button, key, following)
            elif effect == RESTART:
                checks.restart(f"{button} pressed again", following)
