#!/usr/bin/python3
"""What a desktop's launcher finds of VPN Kivo: its desktop entry and its themed icon.

"present": the entry starts the installed program, groups the window by the application
identifier and names an icon that the hicolor theme has at every size. "absent": neither the entry
nor the icon can be found.
"""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk  # noqa: E402

APP_ID = "rez.uvoriru.divuz"


def desktop_entry():
    try:
        return Gio.DesktopAppInfo.new(APP_ID + ".desktop")
    except TypeError:  # the constructor's NULL: no such entry
        return None


def main(expect):
    entry = desktop_entry()
    theme = Gtk.IconTheme.new()
    if expect == "absent":
        assert entry is None, "the desktop entry is still there"
        assert not theme.has_icon(APP_ID), "the icon is still in the theme"
        return
    assert entry is not None, "no desktop entry"
    assert entry.get_filename() == f"/usr/share/applications/{APP_ID}.desktop", entry.get_filename()
    assert entry.should_show(), "the entry is hidden from launchers"
    assert Gio.AppInfo.get_executable(entry) == "vpn-kivo"
    assert entry.get_string("StartupWMClass") == APP_ID
    assert entry.get_icon().to_string() == APP_ID
    for size in (16, 22, 24, 32, 48, 64, 128, 256, 512):
        icon = theme.lookup_icon(APP_ID, size, Gtk.IconLookupFlags.NO_SVG)
        assert icon is not None, f"no {size} px icon"
        expected = f"/usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
        assert icon.get_filename() == expected, icon.get_filename()
    scalable = theme.lookup_icon(APP_ID, 96, Gtk.IconLookupFlags.FORCE_SVG)
    assert scalable.get_filename() == f"/usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg"


if __name__ == "__main__":
    main(sys.argv[1])
