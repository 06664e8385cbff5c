// An axe-core audit of the page's screens. With the default look the only findings may be the
// palette's own text colours below WCAG AA; when the desktop asks for more contrast there may be
// none at all.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { usePage } from "./harness.mjs";
import { signedIn } from "./fixtures.mjs";

const { open } = usePage();
const AXE = path.resolve(import.meta.dirname, "../../node_modules/axe-core/axe.min.js");

// The palette's secondary greys and its accent, as text.
const PALETTE_TEXT = new Set(["#777c86", "#aaaaaa", "#ff2d78"]);

const SCREENS = [
  { name: "sign-in", options: {} },
  { name: "VPN", options: { responses: signedIn() } },
  { name: "PRO", options: { responses: signedIn() }, then: '.tabs [data-page="pro"]' },
  { name: "language menu", options: { responses: signedIn() }, then: '[data-action="languages"]' },
  { name: "Persian VPN", options: { responses: signedIn(), storage: { razOzorLanguage: "fa" } } },
  { name: "Persian sign-in", options: { storage: { razOzorLanguage: "fa" } } },
];

async function audit(tested) {
  // axe waits on timers of its own, which the harness's paused clock would hold forever.
  if (!(await tested.page.evaluate(() => "axe" in window))) {
    await tested.page.clock.resume();
    await tested.page.addScriptTag({ path: AXE });
  }
  const results = await tested.page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations.flatMap((violation) =>
    violation.nodes.map((node) => ({
      rule: violation.id,
      target: node.target.join(" "),
      foreground: node.any.find((check) => check.id === "color-contrast")?.data?.fgColor,
    })),
  );
}

describe("accessibility audit", () => {
  for (const screen of SCREENS) {
    test(`${screen.name}: only the palette's text colours, none with more contrast`, async () => {
      const tested = await open(screen.options);
      if (screen.then) {
        await tested.locator(screen.then).click();
      }
      const findings = await audit(tested);
      assert.ok(findings.length > 0, "the default palette's muted texts are below AA on every screen");
      const others = findings.filter((f) => f.rule !== "color-contrast" || !PALETTE_TEXT.has(f.foreground));
      assert.deepEqual(others, [], "findings besides the palette's text colours");

      await tested.page.emulateMedia({ contrast: "more" });
      assert.deepEqual(await audit(tested), []);
    });
  }
});
