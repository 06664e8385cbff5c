// The style sheet: bands of window width, the connecting states, motion, focus and the keyboard.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { usePage } from "./harness.mjs";
import { CONNECTED_IKEV2, signedIn } from "./fixtures.mjs";

const { open } = usePage();

function columns(tested, selector) {
  return tested.page.$eval(selector, (element) => getComputedStyle(element).gridTemplateColumns.split(" ").length);
}

function style(tested, selector, property, pseudo = null) {
  return tested.page.$eval(selector, (element, [p, s]) => getComputedStyle(element, s).getPropertyValue(p), [property, pseudo]);
}

describe("bands of window width", () => {
  const bands = [
    { width: 540, header: 90, servers: 1, protocols: 1, providers: 1, plans: 1, benefits: 1, hint: false, connectCard: 300, bolt: 80, serverHeight: 0 },
    { width: 720, header: 80, servers: 3, protocols: 3, providers: 3, plans: 3, benefits: 2, hint: true, connectCard: 300, bolt: 72, serverHeight: 155 },
    { width: 900, header: 108, servers: 3, protocols: 3, providers: 3, plans: 3, benefits: 4, hint: true, connectCard: 420, bolt: 100, serverHeight: 170 },
  ];
  for (const band of bands) {
    test(`${band.width} px wide`, async () => {
      const tested = await open({ responses: signedIn(), viewport: { width: band.width, height: 960 } });
      assert.equal(await tested.page.$eval(".topbar", (e) => e.getBoundingClientRect().height), band.header);
      assert.equal(await columns(tested, ".servers"), band.servers);
      assert.equal(await columns(tested, ".protocols"), band.protocols);
      assert.equal(await tested.locator(".protocol-heading span").isVisible(), band.hint);
      assert.equal(await style(tested, ".connect-card", "min-height"), `${band.connectCard}px`);
      assert.equal(await style(tested, ".bolt", "width"), `${band.bolt}px`);
      assert.equal(await style(tested, ".server", "min-height"), band.serverHeight ? `${band.serverHeight}px` : "0px");
      const overflow = await tested.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(overflow, 0, "nothing sticks out sideways");

      await tested.locator('.tabs [data-page="pro"]').click();
      assert.equal(await columns(tested, ".plans"), band.plans);
      assert.equal(await columns(tested, ".benefit-list"), band.benefits);

      await tested.locator('[data-action="menu"]').click();
      await tested.locator('.main-menu [data-page="login"]').click();
      assert.equal(await columns(tested, ".providers"), band.providers);
    });
  }
});

describe("connect card states", () => {
  test("connecting spins a ring; connected turns the disc green; disconnecting spins green", async () => {
    const tested = await open({ responses: signedIn({ vpn_connect: { hold: true }, vpn_disconnect: { hold: true } }) });
    assert.equal(await style(tested, ".bolt", "content", "::after"), "none");
    assert.equal(await style(tested, ".bolt", "background-color"), "rgb(255, 45, 120)");

    await tested.locator(".connect-control").click();
    assert.equal(await style(tested, ".bolt", "animation-name", "::after"), "vpn-kivo-spin");
    assert.equal(await style(tested, ".bolt", "animation-duration", "::after"), "0.85s");
    assert.equal(await style(tested, ".bolt", "animation-timing-function", "::after"), "linear");
    assert.equal(await style(tested, ".bolt", "animation-iteration-count", "::after"), "infinite");
    assert.equal(await style(tested, ".bolt", "border-left-style", "::after"), "solid");
    assert.equal(await style(tested, ".bolt", "border-left-color", "::after"), "rgb(255, 45, 120)");

    await tested.settle("vpn_connect", { value: CONNECTED_IKEV2 });
    await tested.page.$eval(".bolt", (bolt) => (bolt.style.transition = "none"));
    assert.equal(await style(tested, ".bolt", "background-color"), "rgb(40, 198, 83)");
    assert.equal(await style(tested, ".bolt", "content", "::after"), "none");

    await tested.locator(".connect-control").click();
    assert.equal(await style(tested, ".bolt", "border-left-color", "::after"), "rgb(40, 198, 83)");
  });

  for (const motion of ["no-preference", "reduce"]) {
    test(`press feedback and the ring with motion ${motion}`, async () => {
      const reduced = motion === "reduce";
      const tested = await open({ responses: signedIn({ vpn_connect: { hold: true } }), reducedMotion: motion });
      assert.match(await style(tested, ".bolt", "transition-duration"), reduced ? /^0s$/ : /0\.16s/);
      await tested.page.$eval(".bolt", (bolt) => (bolt.style.transition = "none"));
      const box = await tested.locator(".connect-control").boundingBox();
      await tested.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await tested.page.mouse.down();
      assert.equal(await style(tested, ".bolt", "transform"), reduced ? "none" : "matrix(0.92, 0, 0, 0.92, 0, 0)");
      await tested.page.mouse.up();

      assert.equal(await style(tested, ".bolt", "animation-name", "::after"), reduced ? "none" : "vpn-kivo-spin");
      assert.equal(await style(tested, ".bolt", "border-left-style", "::after"), reduced ? "dashed" : "solid");
      assert.equal(await style(tested, ".bolt", "border-top-style", "::after"), reduced ? "dashed" : "solid");
    });
  }

  test("a disabled protocol fades unless it is the chosen one", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 } }) });
    await tested.tick();
    assert.equal(await style(tested, '[data-protocol="auto"]', "opacity"), "1");
    assert.equal(await style(tested, '[data-protocol="ikev2"]', "opacity"), "0.65");
    assert.equal(await style(tested, '[data-protocol="ikev2"]', "cursor"), "not-allowed");
  });
});

describe("keyboard and focus", () => {
  test("every control of the sign-in screen is reached in reading order", async () => {
    const tested = await open();
    const order = [];
    for (let i = 0; i < 12; i++) {
      await tested.page.keyboard.press("Tab");
      order.push(
        await tested.page.evaluate(() => {
          const e = document.activeElement;
          return e.dataset.action || e.dataset.provider || e.dataset.link || e.name || e.className;
        }),
      );
    }
    assert.deepEqual(order, [
      "menu", "languages", "google", "amazon", "apple", "email", "password", "password", "/privacy", "primary",
      "/register", "/forgot-password",
    ]);
  });

  test("a focused control shows a 3 px accent ring 4 px out", async () => {
    const tested = await open({ responses: signedIn() });
    await tested.page.keyboard.press("Tab");
    assert.equal(await tested.page.evaluate(() => document.activeElement.dataset.action), "menu");
    const ring = await tested.page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
    });
    assert.deepEqual(ring, ["solid", "3px", "rgb(255, 45, 120)", "4px"]);
  });

  test("focus survives the redraws of keyboard use", async () => {
    const tested = await open({ responses: signedIn() });
    const focused = () => tested.page.evaluate(() => {
      const e = document.activeElement;
      return e.dataset.action || e.dataset.language || e.dataset.protocol || e.dataset.server || e.tagName;
    });
    // A protocol chosen with the keyboard keeps the focus.
    await tested.locator('[data-protocol="ikev2"]').focus();
    await tested.page.keyboard.press("Enter");
    assert.equal(await tested.locator('[data-protocol="ikev2"]').getAttribute("aria-pressed"), "true");
    assert.equal(await focused(), "ikev2");
    await tested.locator('[data-server="30"]').focus();
    await tested.page.keyboard.press("Space");
    assert.equal(await focused(), "30");

    // Menus: open with Enter, walk in with Tab, Escape returns to the button.
    await tested.locator('[data-action="languages"]').focus();
    await tested.page.keyboard.press("Enter");
    assert.equal(await focused(), "languages");
    await tested.page.keyboard.press("Tab");
    await tested.page.keyboard.press("Tab");
    assert.equal(await focused(), "de");
    await tested.page.keyboard.press("Escape");
    assert.equal(await tested.locator(".popover").count(), 0);
    assert.equal(await focused(), "languages");

    // The connect button gets its focus back once the connect has ended.
    await tested.respond("vpn_connect", { hold: true });
    await tested.locator(".connect-control").focus();
    await tested.page.keyboard.press("Enter");
    assert.equal(await tested.locator(".connect-control").isDisabled(), true);
    await tested.settle("vpn_connect", { value: CONNECTED_IKEV2 });
    assert.equal(await focused(), "connect");
  });

  test("selection is marked by more than colour", async () => {
    const tested = await open({ responses: signedIn() });
    assert.equal(await style(tested, ".protocol.selected", "content", "::after"), '"✓"');
    assert.equal(await style(tested, ".server.selected", "content", "::after"), '"✓"');
    assert.equal(await style(tested, '.server:not(.selected)', "content", "::after"), "none");
    assert.equal(await tested.locator('.tabs [aria-current="page"]').getAttribute("data-page"), "vpn");
  });

  test("icon buttons have names", async () => {
    const tested = await open({ responses: signedIn() });
    const unnamed = () =>
      tested.page.$$eval("button", (buttons) =>
        buttons.filter((button) => !button.getAttribute("aria-label") && !/\p{L}/u.test(button.textContent)).map((b) => b.outerHTML),
      );
    assert.deepEqual(await unnamed(), []);
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('.main-menu [data-page="login"]').click();
    assert.deepEqual(await unnamed(), []);
  });
});
