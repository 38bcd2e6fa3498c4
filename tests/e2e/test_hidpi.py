"""HiDPI: with GDK_SCALE=2 the page is drawn at twice the pixels, and
"window.json" keeps the placement in GTK's units so that it comes back as it was,
one placement per scale so that a start at another scale does not lose it."""
import json
import os
import unittest

from harness import AppTestCase, screenshot, wait_until


def red_extent(pixel, limit):
    """Width and height of the red square drawn at the page's top left corner."""
    def red(x, y):
        r, g, b = pixel(x, y)
        return r > 200 and g < 60 and b < 60
    width = next((x for x in range(limit) if not red(x, 4)), limit)
    height = next((y for y in range(limit) if not red(4, y)), limit)
    return width, height


class HiDPI(AppTestCase):
    window_manager = True
    screen = "3840x2160x24"
    scaled = {"GDK_SCALE": "2", "GDK_DPI_SCALE": "1"}

    def test_page_drawn_at_scale_two(self):
        site = self.site({"/": self.fixture("scale.html")})
        app = self.start(site.url, extra_env=self.scaled)
        app.wait_log(r"page: scale ")
        self.assertIn("page: scale 2", app.home.log())
        window = app.window()
        # The default 1280 by 800 is in GTK's units: twice as many pixels.
        wait_until(lambda: self.display.geometry(window)[2:] == (2560, 1600),
                   what="a window of 2560x1600 pixels (now %s)" % (self.display.geometry(window),))

        def drawn():
            width, height, pixel = screenshot(self.display, window)
            return (width, height, red_extent(pixel, 400)) if red_extent(pixel, 400)[0] > 0 else None
        width, height, square = wait_until(drawn, what="the page drawn")
        self.assertEqual((width, height), (2560, 1600))
        # 100 CSS pixels are 200 pixels on the screen.
        self.assertEqual(square, (200, 200))

    def test_placement_round_trips_at_scale_two(self):
        site = self.site({"/": self.fixture("hello.html")})
        app = self.start(site.url, extra_env=self.scaled)
        window = app.window()
        app.wait_log(r"page: loaded ")
        self.display.xdotool("windowsize", "--sync", str(window), "1800", "1200")
        self.display.xdotool("windowmove", "--sync", str(window), "300", "200")
        wait_until(lambda: self.display.geometry(window)[2:] == (1800, 1200), what="the new size")
        before = self.display.geometry(window)

        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)
        with open(self.home.placement_file) as f:
            saved = json.load(f)
        # Saved in GTK's units (half the pixels), which are what GTK takes back.
        self.assertEqual((saved["Right"] - saved["Left"], saved["Bottom"] - saved["Top"]), (900, 600))
        self.assertFalse(saved["Maximized"])

        again = self.start(site.url, extra_env=self.scaled)
        window = again.window()
        wait_until(lambda: self.display.geometry(window) == before,
                   what="the placement %s restored (now %s)" % (before, self.display.geometry(window)))


class PlacementPerScale(AppTestCase):
    """A screen of 1440 by 900 pixels: 720 by 450 of GTK's units at scale 2, where a
    window left large at scale 1 does not fit and the window manager shrinks it."""
    window_manager = True
    screen = "1440x900x24"
    scales = {1: {"GDK_SCALE": "1", "GDK_DPI_SCALE": "1"}, 2: {"GDK_SCALE": "2", "GDK_DPI_SCALE": "1"}}

    def session(self, site, scale, geometry=None):
        """One start at `scale`; the window's frame moved and its content sized as
        `geometry` (x, y, width, height in pixels) says, when given, then closed.
        The content's geometry at the end."""
        app = self.start(site.url, extra_env=self.scales[scale])
        window = app.window()
        app.wait_log(r"page: loaded ")
        if geometry:
            x, y, width, height = geometry
            self.display.xdotool("windowsize", "--sync", str(window), str(width), str(height))
            self.display.xdotool("windowmove", "--sync", str(window), str(x), str(y))
            wait_until(lambda: self.display.geometry(window)[2:] == (width, height),
                       what="the window %dx%d (now %s)" % (width, height, self.display.geometry(window)))
        last = self.display.geometry(window)
        self.display.send_close_request(window)
        self.assertEqual(app.wait_exit(), 0)
        return last

    def test_a_start_at_the_other_scale_leaves_the_placement_of_the_first(self):
        site = self.site({"/": self.fixture("hello.html")})
        # Scale 1, 2, 1: the window left at 1000 by 700 does not fit at scale 2 and
        # is shrunk there. Scale 2, 1, 2: a window made larger at scale 1 (which
        # would not fit at scale 2) leaves the one of scale 2 as it was.
        orders = [(1, (300, 150, 1000, 700), 2, None),
                  (2, (100, 20, 1300, 850), 1, (50, 40, 1200, 800))]
        for first, placed, second, other in orders:
            with self.subTest(first=first, second=second):
                if os.path.exists(self.home.placement_file):
                    os.remove(self.home.placement_file)
                placed = self.session(site, first, placed)
                self.session(site, second, other)
                with open(self.home.placement_file) as f:
                    saved = json.load(f)
                self.assertEqual(saved["Scale"], second, saved)
                self.assertEqual([p["Scale"] for p in saved["OtherScales"]], [first], saved)

                app = self.start(site.url, extra_env=self.scales[first])
                window = app.window()
                wait_until(lambda: self.display.geometry(window) == placed,
                           what="the placement %s restored (now %s)" % (placed, self.display.geometry(window)))
                self.display.send_close_request(window)
                self.assertEqual(app.wait_exit(), 0)


if __name__ == "__main__":
    unittest.main()
