"""What the desktop hands the app: the X11 window class the launcher groups by, and more contrast
when GTK runs a high-contrast theme."""

import pytest

from harness import kivo, kivo_factory, kivo_shared  # noqa: F401  (pytest fixtures)

APP_ID = "rez.uvoriru.divuz"
MORE_CONTRAST = "return matchMedia('(prefers-contrast: more)').matches"
MUTED = "return getComputedStyle(document.documentElement).getPropertyValue('--muted').trim()"


def test_window_class_is_the_application_identifier(kivo_shared):
    windows = [w for w in kivo_shared.toplevel_windows() if (w.name or "").startswith("VPN Kivo")]
    assert len(windows) == 1
    wm_class = kivo_shared.x_tool("xprop", "-id", str(windows[0].id), "WM_CLASS")
    assert wm_class.strip() == f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"'


def test_default_theme_keeps_the_palette(kivo_shared):
    assert kivo_shared.driver.execute_script(MORE_CONTRAST) is False
    assert kivo_shared.driver.execute_script(MUTED) == "#777c86"


@pytest.mark.parametrize("theme", ["HighContrast", "HighContrastInverse"])
def test_high_contrast_theme_asks_the_page_for_more_contrast(kivo_factory, theme):
    app = kivo_factory(extra_env={"GTK_THEME": theme})
    assert app.driver.execute_script(MORE_CONTRAST) is True
    assert app.driver.execute_script(MUTED) == "#62666e"
