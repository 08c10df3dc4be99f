"""The e2e judge on synthetic recordings: a note's dropouts are found where
they are, and a press's own silence, or the lack of one, is not taken for one."""
import itertools
import math
import unittest

from judge import CUT_FADE_FRAMES, RATE, Checks, Sound, dropouts, judge, refine_onset


def ms(value):
    return int(value * RATE / 1000)


def tone(key, length, level=0.1, phase=0.0):
    freq = 440.0 * 2 ** ((key - 69) / 12)
    return [level * math.sin(2 * math.pi * freq * i / RATE + phase) for i in range(length)]


def silence(length):
    return [0.0] * length


def crossfade(old, new, length):
    """`old`'s last `length` samples fade out under the start of `new`, as the
    output does when a press replaces what it had queued."""
    mixed = [o * 0.5 * (1 + math.cos(math.pi * i / length)) + n
             for i, (o, n) in enumerate(zip(old[-length:], new[:length]))]
    return old[:-length] + mixed + new[length:]


def with_gap(samples, at, length, value=0.0):
    return samples[:at] + [value] * length + samples[at + length:]


OLD, NEW = 66, 57  # the keys of two notes the first run plays in turn
PRESS = ms(300)    # where the new note starts in each recording


def press_with_cut_silence():
    return tone(OLD, PRESS - ms(12)) + silence(ms(12)) + tone(NEW, ms(600))


def press_without_silence(new_level=0.1):
    return crossfade(tone(OLD, PRESS + ms(3)), tone(NEW, ms(600), new_level), ms(3))


# (name, recording, onset estimate (samples), judged up to, dropouts expected,
#  press silence expected)
CASES = [
    ("a clean press after a cut silence", press_with_cut_silence(), PRESS, PRESS + ms(500), 0,
     True),
    ("a clean press with no cut silence", press_without_silence(), PRESS, PRESS + ms(500), 0,
     False),
    ("a new note quieter than the old", press_without_silence(0.005), PRESS, PRESS + ms(500), 0,
     False),
    ("a dropout 30 ms in", with_gap(press_with_cut_silence(), PRESS + ms(30), ms(5)), PRESS,
     PRESS + ms(500), 1, True),
    ("a dropout 30 ms in, no cut silence", with_gap(press_without_silence(), PRESS + ms(30),
                                                    ms(5)), PRESS, PRESS + ms(500), 1, False),
    ("a gap running to the end of the window",
     with_gap(press_without_silence(), PRESS + ms(480), ms(120)), PRESS, PRESS + ms(500), 1,
     False),
    ("a gap of near zeros, as a resampling server fills in",
     with_gap(press_with_cut_silence(), PRESS + ms(200), ms(5), 1e-6), PRESS, PRESS + ms(500), 1,
     True),
    ("a dropout 10 ms in, the estimate 20 ms late",
     with_gap(press_with_cut_silence(), PRESS + ms(10), ms(3)), PRESS + ms(20), PRESS + ms(500),
     1, True),
    ("a dying tail's zero crossings just before the press",
     tone(OLD, PRESS - ms(40)) + tone(OLD, ms(40), 4e-5) + tone(NEW, ms(600)), PRESS,
     PRESS + ms(500), 0, True),
    ("samples this short of a gap are not one",
     with_gap(press_with_cut_silence(), PRESS + ms(100), 20), PRESS, PRESS + ms(500), 0, True),
]


class DropoutsTest(unittest.TestCase):
    def test_cases(self):
        for name, mono, estimate, end, expected, has_press in CASES:
            with self.subTest(name):
                onset = refine_onset(mono, NEW, estimate)
                found, press = dropouts(mono, onset, end)
                self.assertEqual(len(found), expected, f"found {found}, press {press}")
                self.assertEqual(press is not None, has_press, f"press {press}")

    def test_the_onset_is_found_to_a_few_milliseconds(self):
        for mono in (press_with_cut_silence(), press_without_silence()):
            for estimate in (PRESS - ms(40), PRESS - ms(20), PRESS + ms(20)):
                with self.subTest(estimate=estimate):
                    self.assertLess(abs(refine_onset(mono, NEW, estimate) - PRESS), ms(6))

    def test_a_gap_that_runs_into_the_next_press_silence_is_that_press(self):
        mono = tone(NEW, PRESS + ms(400)) + silence(ms(30)) + tone(OLD, ms(300))
        following = PRESS + ms(430)
        found, _ = dropouts(mono, PRESS, following - ms(40), following)
        self.assertEqual(found, [])


class CountDropoutsTest(unittest.TestCase):
    def test_every_note_is_judged_and_a_dropout_fails_it(self):
        mono = with_gap(press_with_cut_silence(), PRESS + ms(30), ms(5))
        checks = Checks(probe=None, sound=Sound(None, mono))
        checks.count_dropouts("Button13", NEW, PRESS / RATE, (PRESS + ms(500)) / RATE, None,
                              judged=True)
        self.assertEqual(checks.dropouts, 1)
        self.assertEqual(len(checks.failed), 1)

    def test_a_gap_fails_the_run_from_the_given_length_on(self):
        for gap_ms, failing_gap_ms, fails in ((5, 40, False), (60, 40, True), (5, 0, True)):
            with self.subTest(gap_ms=gap_ms, failing_gap_ms=failing_gap_ms):
                mono = with_gap(press_with_cut_silence(), PRESS + ms(30), ms(gap_ms))
                checks = Checks(probe=None, sound=Sound(None, mono),
                                failing_gap_ms=failing_gap_ms)
                checks.count_dropouts("Button13", NEW, PRESS / RATE, (PRESS + ms(500)) / RATE,
                                      None, judged=True)
                self.assertEqual(checks.dropouts, 1)
                self.assertEqual(len(checks.failed), 1 if fails else 0)


def note(key, sounding, then_silent):
    """A note that sounds `sounding` samples, dies away over 100 ms, and is
    silent for `then_silent` more, as a one-second note file before a long pause."""
    fade = ms(100)
    body = tone(key, sounding + fade)
    for i in range(fade):
        body[sounding + i] *= (1 - i / fade) ** 3
    return body + silence(then_silent)


def decaying(key, sounding, then_silent):
    """A note that sounds `sounding` samples and fades exponentially to exact
    zeros over the next 400 ms (60 dB every 100 ms), as a piano's release."""
    fade = ms(400)
    body = tone(key, sounding + fade)
    for i in range(fade):
        body[sounding + i] *= 10 ** (-3 * i / ms(100))
    return [v if abs(v) > 1e-9 else 0.0 for v in body] + silence(then_silent)


def cut_under(old_key, phase, attack_ms):
    """A note of `old_key` cut at PRESS, `phase` into its waveform there, by a
    new one: the old note fades out beneath the new note's first
    CUT_FADE_FRAMES, and the new note's head rises from -74 dBFS to its
    level over `attack_ms`, as a piano's does. Both at -40 dBFS, as notes play."""
    level = 0.01
    freq = 440.0 * 2 ** ((old_key - 69) / 12)
    old = tone(old_key, PRESS + CUT_FADE_FRAMES, level, phase - 2 * math.pi * freq * PRESS / RATE)
    for i in range(CUT_FADE_FRAMES):
        old[PRESS + i] *= 0.5 * (1 + math.cos(math.pi * (i + 1) / (CUT_FADE_FRAMES + 1)))
    attack, head = ms(attack_ms), 10 ** (-74 / 20) / level
    new = [v * head ** max(0.0, 1 - i / attack) for i, v in enumerate(tone(NEW, ms(600), level))]
    return old[:PRESS] + [o + n for o, n in zip(old[PRESS:], new)] + new[CUT_FADE_FRAMES:]


# (old note's key, its phase at the cut, the new note's attack (ms), how late
#  the onset estimate is (samples)): a low key (an octave below the new note)
# and a high one, cut at a peak of its waveform and at a zero crossing, under
# a slow and a fast attack.
CUT_CASES = list(itertools.product((45, 81), (math.pi / 2, 0.0), (8, 2), (ms(-20), ms(10))))


class HeardChecks(Checks):
    """The judge's checks with the pitch probe replaced by what was played."""

    def __init__(self, mono, keys):
        super().__init__(probe=None, sound=Sound(None, mono), failing_gap_ms=0)
        self.keys = keys

    def key(self, start, end):
        return next(k for at, k in reversed(self.keys) if at <= start), -20.0


# (name, the first note's recording, dropouts expected in it)
WHOLE_NOTE_CASES = [
    ("a clean note, then silence until the next press", note(NEW, ms(1000), ms(1200)), 0),
    ("a note dying away slowly, then silence", decaying(NEW, ms(1000), ms(2000)), 0),
    ("a note whose quiet tail ends at once, then silence",
     tone(NEW, ms(1000)) + tone(NEW, ms(205), 1e-3) + silence(ms(2000)), 0),
    ("a dropout 30 ms in", with_gap(note(NEW, ms(1000), ms(1200)), ms(30), ms(5)), 1),
    ("a dropout 800 ms in, past the first half second",
     with_gap(note(NEW, ms(1000), ms(1200)), ms(800), ms(5)), 1),
    ("a dropout just before the note dies away",
     with_gap(note(NEW, ms(1000), ms(1200)), ms(980), ms(4)), 1),
    ("a note held until the next press, a dropout 1.5 s in",
     with_gap(tone(NEW, ms(2300)), ms(1500), ms(5)), 1),
]


class WholeNoteTest(unittest.TestCase):
    """Each note is judged over all the time it sounds, up to the next press."""

    def test_cases(self):
        lead = ms(300)
        for name, first, expected in WHOLE_NOTE_CASES:
            with self.subTest(name):
                second_at = lead + len(first)
                mono = silence(lead) + first + tone(OLD, ms(800)) + silence(ms(300))
                checks = HeardChecks(mono, [(0, NEW), (second_at / RATE, OLD)])
                clicks = [("first", NEW, None, lead / RATE), ("second", OLD, None, second_at / RATE)]
                judge(checks, [("phase", [], clicks)])
                self.assertEqual(checks.notes[0]["dropouts"], expected, checks.notes)
                self.assertEqual(checks.notes[1]["dropouts"], 0, checks.notes)
                self.assertGreater(checks.notes[0]["seconds"], 0.9)

    def test_a_phase_last_note_ends_where_it_dies_away(self):
        lead = ms(300)
        later = with_gap(tone(OLD, ms(1000)), ms(500), ms(5))  # another client's sound
        mono = silence(lead) + note(NEW, ms(1000), ms(1000)) + later
        checks = HeardChecks(mono, [(0, NEW)])
        judge(checks, [("phase", [], [("only", NEW, None, lead / RATE)])])
        self.assertEqual(checks.notes[0]["dropouts"], 0, checks.notes)
        self.assertLess(checks.notes[0]["seconds"], 1.3)

    def test_a_repeated_pitch_starts_where_the_old_note_was_cut(self):
        # The same key again: its onset is only estimated, here 30 ms early;
        # the cut's short silence after the estimate is its start, not a dropout.
        for late in (ms(-30), ms(30)):
            with self.subTest(late=late):
                mono = tone(NEW, PRESS) + silence(ms(3)) + tone(NEW, ms(600))
                checks = HeardChecks(mono, [(0, NEW)])
                checks.count_dropouts("again", None, (PRESS + late) / RATE,
                                      (PRESS + ms(500)) / RATE, None, judged=True)
                self.assertEqual(checks.notes[0]["dropouts"], 0, checks.notes)
                self.assertLess(abs(checks.notes[0]["first_sample"] - PRESS - ms(3)), ms(1))

    def test_a_note_under_the_one_before_is_dated_by_the_cut(self):
        for old_key, phase, attack, late in CUT_CASES:
            with self.subTest(old_key=old_key, phase=phase, attack=attack, late=late):
                checks = HeardChecks(cut_under(old_key, phase, attack), [(0, NEW)])
                checks.count_dropouts("under", NEW, (PRESS + late) / RATE,
                                      (PRESS + ms(500)) / RATE, None, judged=True)
                self.assertEqual(checks.notes[0]["dropouts"], 0, checks.notes)
                # Hardly before the note (that would flatter the output), and
                # not much after it.
                dated = checks.notes[0]["first_sample"] - PRESS
                self.assertGreaterEqual(dated, -ms(0.25), dated)
                self.assertLessEqual(dated, ms(0.5), dated)

    def test_a_note_is_dated_by_its_first_sample(self):
        lead = ms(300)
        mono = silence(lead) + note(NEW, ms(1000), ms(500))
        checks = HeardChecks(mono, [(0, NEW)])
        judge(checks, [("phase", [], [("only", NEW, None, lead / RATE)])])
        self.assertLess(abs(checks.notes[0]["first_sample"] - lead), ms(6))


if __name__ == "__main__":
    unittest.main()
