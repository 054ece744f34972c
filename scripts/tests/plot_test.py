"""Tests of scripts/plot: the pictures it writes from result files, what the figure shows, and
how it refuses what it cannot draw.

Run with Debian's interpreter, as the script runs itself: /usr/bin/python3 -m unittest plot_test
"""

import copy
import importlib.machinery
import importlib.util
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "plot")
RESULTS = os.path.join(HERE, "results")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def load_script():
    loader = importlib.machinery.SourceFileLoader("plot_script", SCRIPT)
    spec = importlib.util.spec_from_loader("plot_script", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


plot = load_script()


def fixture(name):
    return os.path.join(RESULTS, name)


def read_fixture(name):
    with open(fixture(name), encoding="utf-8") as file:
        return json.load(file)


def run_plot(*arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True, timeout=120)


def nearest_rank(ordered, level):
    return ordered[max(1, math.ceil(level * len(ordered))) - 1]


class Scratch(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def path(self, name):
        return os.path.join(self.directory.name, name)

    def write_json(self, name, document):
        with open(self.path(name), "w", encoding="utf-8") as file:
            json.dump(document, file)
        return self.path(name)


class PictureTest(Scratch):
    """The command line writes a real picture for every shape of result it accepts."""

    CASES = (
        ("two runs with phases", ["poll100-phases.json", "poll0-phases.json"]),
        ("two runs without phases", ["poll100.json", "poll0.json"]),
        ("one run with phases", ["poll0-phases.json"]),
        ("with and without phases", ["poll100-phases.json", "poll0.json"]),
        ("histogram only", ["poll0-histogram-only.json", "poll100.json"]),
    )

    def test_writes_a_png_that_is_not_blank(self):
        import matplotlib.image
        heights = {}
        for name, files in self.CASES:
            with self.subTest(name):
                output = self.path(f"{name.replace(' ', '-')}.png")
                completed = run_plot(*[fixture(file) for file in files], "-o", output)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                self.assertEqual(completed.stdout, f"wrote {output}\n")
                self.assertEqual(completed.stderr, "")
                with open(output, "rb") as file:
                    data = file.read()
                self.assertTrue(data.startswith(PNG_SIGNATURE))
                self.assertGreater(len(data), 20_000)
                pixels = matplotlib.image.imread(output)
                self.assertEqual(pixels.shape[1], 1300)
                # Not a blank page: a drawn figure has many distinct colours.
                distinct = {tuple(pixel) for pixel in pixels.reshape(-1, pixels.shape[2])[::7]}
                self.assertGreater(len(distinct), 20)
                self.assertEqual(os.listdir(self.directory.name).count(os.path.basename(output)), 1)
                heights[name] = pixels.shape[0]
        # Runs with phases get the row of where the time goes beneath the latency panels.
        self.assertGreater(heights["two runs with phases"], heights["two runs without phases"])

    def test_other_formats_and_the_default_name(self):
        for extension, signature in (("svg", b"<?xml"), ("pdf", b"%PDF")):
            with self.subTest(extension):
                output = self.path(f"latency.{extension}")
                completed = run_plot(fixture("poll0-phases.json"), "-o", output)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                with open(output, "rb") as file:
                    self.assertTrue(file.read().startswith(signature))
        completed = subprocess.run([sys.executable, SCRIPT, fixture("poll0.json")], cwd=self.directory.name,
                                   capture_output=True, text=True, timeout=120)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout, "wrote latency.png\n")
        with open(self.path("latency.png"), "rb") as file:
            self.assertTrue(file.read().startswith(PNG_SIGNATURE))

    def test_replaces_an_existing_picture_whole(self):
        output = self.path("latency.png")
        with open(output, "wb") as file:
            file.write(b"old picture" * 100_000)
        completed = run_plot(fixture("poll0.json"), "-o", output)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        with open(output, "rb") as file:
            self.assertTrue(file.read().startswith(PNG_SIGNATURE))
        self.assertEqual(os.listdir(self.directory.name), ["latency.png"])


class ErrorTest(Scratch):
    """Each result the script cannot draw is refused with its reason, and nothing is written."""

    def variant(self, change):
        document = read_fixture("poll0.json")
        change(document)
        return self.write_json("variant.json", document)

    def test_refuses_what_it_cannot_draw(self):
        def other_version(document):
            document["format"] = "zel-host-exchange-bench-result/2"

        def foreign_format(document):
            document["format"] = "some-other-file/1"

        def no_format(document):
            del document["format"]

        def bad_latency(document):
            document["measurement"]["latenciesNs"][3] = "46"

        def short_list(document):
            document["measurement"]["latenciesNs"].pop()

        def lost_bucket(document):
            document["measurement"]["histogram"]["buckets"].pop()

        def phases_without_kind(document):
            document["measurement"]["phases"] = {"inferences": 10, "clockResolutionNs": 1,
                                                 "kinds": {"inputCopy": {"meanNs": 1.0}}, "handshakes": []}

        def boolean_count(document):
            document["measurement"]["latencyNs"]["count"] = True

        def write(name, text):
            return lambda: self.write_text(name, text)

        missing = self.path("missing.json")
        cases = (
            # (what, how to make the argument, the message on standard error)
            ("a missing file", lambda: missing, f"plot: cannot read {missing}: No such file or directory\n"),
            ("a directory", lambda: self.directory.name, f"plot: cannot read {self.directory.name}: Is a directory\n"),
            ("not JSON", write("a.json", "inference=0 latencyUs=46.1\n"),
             "is not a result: it is not JSON (Expecting value: line 1 column 1 (char 0))\n"),
            ("not text", write("b.json", "\udcff"), "is not a result: it is not UTF-8 text\n"),
            ("NaN is not JSON", write("c.json", '{"format": NaN}'), "is not a result: it is not JSON (NaN"),
            ("a JSON list", write("d.json", "[1, 2]"), "is not a result: it is not a JSON object with a \"format\"\n"),
            ("no format", lambda: self.variant(no_format), "is not a result: it is not a JSON object with a \"format\"\n"),
            ("another file's format", lambda: self.variant(foreign_format),
             "is not a result: its format is \"some-other-file/1\", not \"zel-host-exchange-bench-result/1\"\n"),
            ("another version", lambda: self.variant(other_version),
             "variant.json is a result of format \"zel-host-exchange-bench-result/2\"; this script reads "
             "\"zel-host-exchange-bench-result/1\"\n"),
            ("a failed run", lambda: fixture("failed.json"),
             "failed.json holds a failed run, which has no latencies to draw: device timeout: host call run phase "
             "1/3: device timeout: HSP register 0x3030: expected 0, observed 1 (at inference 1)\n"),
            ("a latency that is not a number", lambda: self.variant(bad_latency),
             "is not a readable result: measurement.latenciesNs is not a list of non-negative integers\n"),
            ("fewer latencies than counted", lambda: self.variant(short_list),
             "measurement.latenciesNs lists 9 latencies where measurement.latencyNs counts 10\n"),
            ("a histogram that lost a bucket", lambda: self.variant(lost_bucket),
             "measurement.histogram does not count the 10 inferences of measurement.latencyNs\n"),
            ("phases without all kinds", lambda: self.variant(phases_without_kind),
             "measurement.phases.kinds.command is missing\n"),
            ("a count that is a boolean", lambda: self.variant(boolean_count),
             "measurement.latencyNs.count is not an integer of at least 1\n"),
        )
        output = self.path("latency.png")
        with open(output, "wb") as file:
            file.write(b"the picture of an earlier run")
        for what, make, message in cases:
            with self.subTest(what):
                # The bad result comes after a good one: one bad file spoils the whole picture.
                completed = run_plot(fixture("poll100.json"), make(), "-o", output)
                self.assertEqual(completed.returncode, 1)
                self.assertIn(message, completed.stderr)
                self.assertTrue(completed.stderr.startswith("plot: "), completed.stderr)
                self.assertEqual(completed.stderr.count("\n"), 1, completed.stderr)
                self.assertEqual(completed.stdout, "")
                with open(output, "rb") as file:
                    self.assertEqual(file.read(), b"the picture of an earlier run")

    def write_text(self, name, text):
        with open(self.path(name), "w", encoding="utf-8", errors="surrogateescape") as file:
            file.write(text)
        return self.path(name)

    def test_usage_errors_exit_2(self):
        cases = (
            ("no result", [], "the following arguments are required: RESULT.json"),
            ("an unknown option", [fixture("poll0.json"), "--colour"], "unrecognized arguments: --colour"),
            ("a format it cannot write", [fixture("poll0.json"), "-o", self.path("latency.txt")],
             "the name must end in .png, .svg or .pdf"),
        )
        for what, arguments, message in cases:
            with self.subTest(what):
                completed = run_plot(*arguments)
                self.assertEqual(completed.returncode, 2)
                self.assertIn("usage: plot", completed.stderr)
                self.assertIn(message, completed.stderr)
        self.assertEqual(os.listdir(self.directory.name), [])

    def test_an_unwritable_picture_is_an_error_that_leaves_nothing(self):
        os.mkdir(self.path("taken.png"))
        cases = (
            ("a missing directory", self.path("no/such/latency.png"), "No such file or directory"),
            ("a directory in its place", self.path("taken.png"), "Is a directory"),
        )
        for what, output, reason in cases:
            with self.subTest(what):
                completed = run_plot(fixture("poll0.json"), "-o", output)
                self.assertEqual(completed.returncode, 1, completed.stderr)
                self.assertEqual(completed.stderr, f"plot: cannot write {output}: {reason}\n")
                self.assertEqual(completed.stdout, "")
                self.assertEqual(os.listdir(self.directory.name), ["taken.png"])


class FigureTest(Scratch):
    """What the figure shows agrees with the results it was drawn from."""

    def draw(self, *documents_or_names):
        results = []
        for index, item in enumerate(documents_or_names):
            path = fixture(item) if isinstance(item, str) else self.write_json(f"result{index}.json", item)
            results.append(plot.read_result(path))
        return plot.draw(results), results

    @staticmethod
    def axes_titled(figure, title):
        matches = [axes for axes in figure.axes if axes.get_title().startswith(title)]
        assert len(matches) == 1, [axes.get_title() for axes in figure.axes]
        return matches[0]

    def test_phase_bars_stack_the_five_means_to_the_mean_latency(self):
        figure, results = self.draw("poll100-phases.json", "poll0-phases.json")
        bars = self.axes_titled(figure, "Where the mean inference's time goes")
        rectangles = bars.patches
        self.assertEqual(len(rectangles), 5 * len(results))
        for row, result in enumerate(results):
            kinds = read_fixture(os.path.basename(result.path))["measurement"]["phases"]["kinds"]
            # Bars are drawn kind by kind, one rectangle per result in each.
            segments = [rectangles[kind * len(results) + row] for kind in range(5)]
            expected_left = 0.0
            for segment, (kind, _) in zip(segments, plot.PHASE_KINDS):
                self.assertAlmostEqual(segment.get_x(), expected_left, places=6)
                self.assertAlmostEqual(segment.get_width(), kinds[kind]["meanNs"] / 1000.0, places=6)
                expected_left += segment.get_width()
            mean_us = result.statistics["mean"] / 1000.0
            self.assertAlmostEqual(expected_left, mean_us, places=3)
        table = self.axes_titled(figure, "Means in µs").tables[0]
        cells = table.get_celld()
        self.assertEqual(cells[0, 2].get_text().get_text(), "device wait")
        for row, result in enumerate(results, start=1):
            self.assertEqual(cells[row, 5].get_text().get_text(), cells[row, 6].get_text().get_text())
            self.assertEqual(cells[row, -1].get_text().get_text(), result.label)

    def test_no_phase_panel_without_phases(self):
        figure, _ = self.draw("poll100.json", "poll0.json")
        self.assertEqual([axes.get_title() for axes in figure.axes],
                         ["Latency of each timed inference", "Latency distribution (tail stretched)"])

    def curve_and_marks(self, figure):
        distribution = self.axes_titled(figure, "Latency distribution")
        lines = distribution.get_lines()
        return [(lines[index], lines[index + 1]) for index in range(0, len(lines), 2)]

    def assert_curve_reaches(self, curve, level, latency_us, tolerance):
        xs, ys = curve.get_xdata(), curve.get_ydata()
        first = next(x for x, y in zip(xs, ys) if y >= level)
        self.assertLessEqual(abs(first - latency_us), tolerance * latency_us, (level, first, latency_us))

    def test_distribution_marks_and_curve_agree_with_the_percentiles(self):
        many = read_fixture("poll0.json")
        generator = random.Random(12)
        latencies = [int(generator.lognormvariate(10.7, 0.1)) for _ in range(30_000)]
        latencies[17] = 900_000  # one slow inference, alone beyond p99.99
        ordered = sorted(latencies)
        many["inferences"] = len(latencies)
        many["measurement"]["latenciesNs"] = latencies
        many["measurement"]["latencyNs"].update(
            {"count": len(latencies), "min": ordered[0], "max": ordered[-1], "mean": sum(latencies) / len(latencies),
             **{name: nearest_rank(ordered, level) for level, name in plot.TICK_LEVELS[1:6]}})
        many["measurement"]["histogram"]["buckets"] = [{"lowerNs": 0, "upperNs": 1_000_000, "count": len(latencies)}]
        cases = (
            ("every latency listed", "poll100.json", 0.0),
            ("a long run, its curve thinned", many, 0.0),
            ("histogram only: within a bucket", "poll0-histogram-only.json", 0.01),
        )
        for what, source, tolerance in cases:
            with self.subTest(what):
                figure, results = self.draw(source)
                ((curve, marks),) = self.curve_and_marks(figure)
                statistics = results[0].statistics
                self.assertEqual(list(marks.get_ydata()), [0.5, 0.99, 0.999])
                for (level, name), x in zip(plot.MARKED_LEVELS, marks.get_xdata()):
                    self.assertEqual(x, statistics[name] / 1000.0)
                    self.assertIn(f"{name} {statistics[name] / 1000.0:,.1f}", curve.get_label())
                # Nearest rank: the curve first reaches each level at that percentile's latency.
                for level, name in plot.TICK_LEVELS[1:6]:
                    if name in statistics:
                        self.assert_curve_reaches(curve, level, statistics[name] / 1000.0, tolerance)
                self.assertEqual(curve.get_xdata()[0], statistics["min"] / 1000.0)
                self.assertEqual(curve.get_ydata()[0], 0.0)
                self.assertEqual(curve.get_xdata()[-1], statistics["max"] / 1000.0)
                self.assertEqual(curve.get_ydata()[-1], 1.0)

    def test_legend_names_only_what_differs(self):
        poll100 = read_fixture("poll100.json")
        pinned = copy.deepcopy(poll100)
        pinned["runConditions"]["cpu"] = 1
        dollar = copy.deepcopy(poll100)
        dollar["device"] = "emu:latency-us=10,$x$"
        cases = (
            ("the polling interval", ["poll100.json", "poll0.json"], ["poll 100 µs", "poll 0 µs"],
             "zel_host_exchange_bench · device emu:latency-us=10 · 10 inferences · 256 B in · 256 B out"),
            ("the polling interval and the phases", ["poll100-phases.json", "poll0.json"],
             ["poll 100 µs, phases recorded", "poll 0 µs, no phases"], None),
            ("the CPU", [poll100, pinned], ["any CPU", "CPU 1"], None),
            ("nothing but the file", ["poll100.json", poll100], ["poll100.json", "result1.json"], None),
            ("one result", ["poll0.json"], ["poll0.json"],
             "zel_host_exchange_bench · device emu:latency-us=10 · 10 inferences · 256 B in · 256 B out · poll 0 µs"),
            ("a dollar sign stays text", [poll100, dollar],
             ["device emu:latency-us=10", r"device emu:latency-us=10,\$x\$"], None),
        )
        for what, sources, labels, title in cases:
            with self.subTest(what):
                figure, results = self.draw(*sources)
                self.assertEqual([result.label for result in results], labels)
                if title is not None:
                    self.assertIn(title, [text.get_text() for text in figure.texts])
                # Drawing it whole must work for every label (a stray formula would fail here).
                figure.savefig(self.path("check.png"))


if __name__ == "__main__":
    unittest.main()
