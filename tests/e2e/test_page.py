"""The desktop page in the real app: it starts on the sign-in screen, whole and without errors."""

from harness import START_TIMEOUT, wait_until
from harness import kivo  # noqa: F401  (pytest fixture)

SCREEN_STATE = """
const doc = arguments[0] ? arguments[0].contentDocument : document;
const screen = doc.querySelector("[data-screen]");
const images = [...doc.querySelectorAll("img")];
return {
  screen: screen && screen.dataset.screen,
  loading: doc.querySelectorAll(".loading").length,
  heading: (doc.querySelector(".login-title h1") || {}).textContent,
  providers: [...doc.querySelectorAll("[data-provider]")].map((b) => b.dataset.provider),
  brokenImages: images.filter((img) => !img.complete || img.naturalWidth === 0).map((img) => img.src),
  images: images.length,
  fonts: doc.fonts.status,
  styled: getComputedStyle(doc.querySelector(".topbar")).display,
};
"""

# The page has already run when WebDriver gets hold of the app, so it is run once more, from its
# first script on, in a frame of the same origin whose error reporting is watched from the start.
# The bridge is injected into the top frame only; the frame is handed the same one.
RUN_WATCHED = """
const html = await (await fetch("index.html")).text();
const frame = document.createElement("iframe");
frame.style.cssText = "position:fixed;inset:0;width:720px;height:960px;border:0;background:#fff";
document.body.appendChild(frame);
const win = frame.contentWindow;
const doc = win.document;
doc.open();
const errors = [];
win.addEventListener("error", (e) => errors.push(e.message || `failed to load ${e.target.src || e.target.href}`), true);
win.addEventListener("unhandledrejection", (e) => errors.push(`unhandled rejection: ${e.reason}`));
for (const level of ["error", "warn"]) {
  const original = win.console[level].bind(win.console);
  win.console[level] = (...parts) => { errors.push(`console.${level}: ${parts.join(" ")}`); original(...parts); };
}
Object.defineProperty(win, "__HOST_BRIDGE__", { value: window.__HOST_BRIDGE__ });
doc.write(html);
doc.close();
const settled = () => doc.querySelector("[data-screen]") && doc.fonts.status === "loaded" &&
  [...doc.images].every((img) => img.complete);
const deadline = Date.now() + 60000;
while (!settled() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 25));
window.__watchedFrame = frame;
return errors;
"""


def test_page_starts_on_the_sign_in_screen_without_errors(kivo):
    # The start-up sequence waits for auth_restore, which may take the keyring's time.
    wait_until(lambda: kivo.driver.execute_script('return !!document.querySelector("[data-screen]")'),
               START_TIMEOUT, "the first screen")
    state = kivo.driver.execute_script(SCREEN_STATE, None)
    assert state["screen"] == "login"
    assert state["loading"] == 0
    assert state["heading"] == "Sign in to your account"
    assert state["providers"] == ["google", "amazon", "apple"]
    assert state["styled"] == "flex"

    errors = kivo.run_async(RUN_WATCHED)
    assert errors == []
    frame = kivo.driver.execute_script("return window.__watchedFrame")
    state = kivo.driver.execute_script(SCREEN_STATE, frame)
    assert state["screen"] == "login"
    assert state["loading"] == 0
    assert state["images"] == 4  # the brand icon and the three provider logos
    assert state["brokenImages"] == []
    assert state["fonts"] == "loaded"
