// Connect, disconnect, the status poll and sign-out.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { DISCONNECTED, usePage } from "./harness.mjs";
import { CONNECTED_IKEV2, CONNECTED_WIREGUARD, SESSION_EXPIRED, USER, apiError, signedIn } from "./fixtures.mjs";

const { open } = usePage();

const LOST = "The VPN was disconnected. Check your Internet connection before reconnecting.";

async function connectCard(tested) {
  return tested.page.$eval(".connect-card", (card) => ({
    classes: card.className,
    busy: card.getAttribute("aria-busy"),
    label: card.querySelector(".connect-control strong").textContent,
    disabled: card.querySelector(".connect-control").disabled,
    status: card.querySelector(".connect-status").textContent,
  }));
}

async function choicesDisabled(tested) {
  return tested.page.$$eval(".protocol, .server", (buttons) => buttons.every((button) => button.disabled));
}

async function errorBanner(tested) {
  return tested.texts("main > .error");
}

describe("connect and disconnect", () => {
  test("connecting: busy, no polls, then connected", async () => {
    const tested = await open({ responses: signedIn({ vpn_connect: { hold: true } }) });
    await tested.locator('[data-protocol="wireguard"]').click();
    await tested.locator('[data-server="1"]').click();
    await tested.locator(".connect-control").click();
    assert.deepEqual(await tested.calls("vpn_connect"), [
      { command: "vpn_connect", args: { locationId: 1, protocol: "wireguard" } },
    ]);
    assert.deepEqual(await connectCard(tested), {
      classes: "surface connect-card is-connecting",
      busy: "true",
      label: "Connecting, please wait…",
      disabled: true,
      status: "Ready to connect",
    });
    assert.equal(await choicesDisabled(tested), true);
    await tested.tick(9000);
    assert.equal((await tested.calls("vpn_status")).length, 0);

    await tested.settle("vpn_connect", { value: CONNECTED_WIREGUARD });
    assert.deepEqual(await connectCard(tested), {
      classes: "surface connect-card is-connected",
      busy: "false",
      label: "Disconnect",
      disabled: false,
      status: "Connected via WireGuard · IPv4 ✓ · IPv6 ✓",
    });
    assert.equal(await choicesDisabled(tested), true);
    // Polls resume; the same status changes nothing.
    await tested.respond("vpn_status", { value: CONNECTED_WIREGUARD });
    await tested.tick();
    assert.equal((await tested.calls("vpn_status")).length, 1);
    assert.deepEqual(await errorBanner(tested), []);
  });

  const statusLines = [
    { status: CONNECTED_IKEV2, line: "Connected via IKEv2 · IPv4 ✓ · IPv6 —" },
    { status: { ...CONNECTED_IKEV2, ipv4: false, ipv6: true }, line: "Connected via IKEv2 · IPv4 — · IPv6 ✓" },
    { status: { ...CONNECTED_IKEV2, protocol: null }, line: "Connected via IKEv2 · IPv4 ✓ · IPv6 —" },
    { status: CONNECTED_WIREGUARD, line: "Connected via WireGuard · IPv4 ✓ · IPv6 ✓" },
    { status: { ...DISCONNECTED, location_id: 12, protocol: "ikev2" }, line: "Ready to connect" },
  ];
  test("status lines", async () => {
    const tested = await open({ responses: signedIn() });
    for (const c of statusLines) {
      await tested.respond("vpn_status", { value: c.status });
      await tested.tick();
      assert.equal((await connectCard(tested)).status, c.line, JSON.stringify(c.status));
    }
  });

  test("disconnecting stores the result, so the next poll reports no loss", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 }, vpn_disconnect: { hold: true } }) });
    await tested.tick();
    await tested.locator(".connect-control").click();
    assert.deepEqual(await connectCard(tested), {
      classes: "surface connect-card is-connected is-connecting",
      busy: "true",
      label: "Disconnecting, please wait…",
      disabled: true,
      status: "Connected via IKEv2 · IPv4 ✓ · IPv6 —",
    });
    await tested.settle("vpn_disconnect", { value: DISCONNECTED });
    await tested.respond("vpn_status", { value: DISCONNECTED });
    await tested.tick();
    assert.equal((await connectCard(tested)).label, "Connect");
    assert.deepEqual(await errorBanner(tested), []);
    assert.equal(await choicesDisabled(tested), false);
  });

  test("a failed connect shows why and frees the button", async () => {
    const tested = await open({ responses: signedIn({ vpn_connect: { error: apiError("Another VPN connection is active.") } }) });
    await tested.locator(".connect-control").click();
    assert.deepEqual(await errorBanner(tested), ["Another VPN connection is active."]);
    assert.equal((await connectCard(tested)).disabled, false);
    // The next attempt clears the old error first.
    await tested.respond("vpn_connect", { hold: true });
    await tested.locator(".connect-control").click();
    assert.deepEqual(await errorBanner(tested), []);
  });

  test("with no server loaded, Connect reports it and calls nothing", async () => {
    const tested = await open({ responses: signedIn({ auth_locations: { value: { completed: true, vpns: [] } } }) });
    await tested.locator(".connect-control").click();
    assert.deepEqual(await errorBanner(tested), ["Select a server"]);
    assert.equal((await tested.calls("vpn_connect")).length, 0);
  });

  test("a location id that is not a number reaches the bridge as no number", async () => {
    const vpns = [{ id: "fra-1", groupId: 1, name: "Frankfurt" }];
    const invalid = "invalid args `locationId` for command `vpn_connect`: invalid type: null, expected i64";
    const tested = await open({
      responses: signedIn({ auth_locations: { value: { completed: true, vpns } }, vpn_connect: { error: invalid } }),
    });
    await tested.locator(".connect-control").click();
    assert.deepEqual((await tested.calls("vpn_connect"))[0].args, { locationId: null, protocol: "auto" });
    assert.deepEqual(await errorBanner(tested), [invalid]);
  });

  test("an expired session on connect signs the page out", async () => {
    const tested = await open({ responses: signedIn({ vpn_connect: { error: SESSION_EXPIRED } }) });
    await tested.locator(".connect-control").click();
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.text("#login-error"), SESSION_EXPIRED.message);
  });
});

describe("the status poll", () => {
  const transitions = [
    { name: "connected to disconnected", from: CONNECTED_IKEV2, to: DISCONNECTED, lost: true },
    { name: "connected to a failed session's status", from: CONNECTED_IKEV2, to: { ...DISCONNECTED, location_id: 12, protocol: "ikev2" }, lost: true },
    { name: "disconnected to connected", from: DISCONNECTED, to: CONNECTED_IKEV2, lost: false },
    { name: "disconnected to a failed session's status", from: DISCONNECTED, to: { ...DISCONNECTED, location_id: 12, protocol: "ikev2" }, lost: false },
    { name: "connected, IPv6 proven later", from: CONNECTED_IKEV2, to: { ...CONNECTED_IKEV2, ipv6: true }, lost: false },
  ];
  for (const c of transitions) {
    test(c.name, async () => {
      const tested = await open({ responses: signedIn({ vpn_status: { value: c.from } }) });
      await tested.tick();
      await tested.respond("vpn_status", { value: c.to });
      await tested.tick();
      assert.deepEqual(await errorBanner(tested), c.lost ? [LOST] : []);
      assert.equal((await connectCard(tested)).label, c.to.connected ? "Disconnect" : "Connect");
    });
  }

  test("the same status in another key order counts as a change", async () => {
    const reordered = { ipv4: true, connected: true, ipv6: false, location_id: 12, protocol: "ikev2" };
    const tested = await open({ responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 } }) });
    await tested.tick();
    await tested.page.evaluate(() => document.querySelector(".connect-card").setAttribute("data-mark", "1"));
    await tested.respond("vpn_status", { value: reordered });
    await tested.tick();
    assert.equal(await tested.locator('.connect-card[data-mark="1"]').count(), 0);
  });

  test("a null answer changes nothing", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 } }) });
    await tested.tick();
    await tested.respond("vpn_status", { value: null });
    await tested.tick();
    assert.equal((await connectCard(tested)).label, "Disconnect");
    assert.deepEqual(await errorBanner(tested), []);
  });

  test("one poll at a time", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { hold: true } }) });
    await tested.tick(9000);
    assert.equal((await tested.calls("vpn_status")).length, 1);
    await tested.settle("vpn_status", { value: DISCONNECTED });
    await tested.tick();
    assert.equal((await tested.calls("vpn_status")).length, 2);
  });

  test("polls while signed out too, every 3000 ms", async () => {
    const tested = await open();
    await tested.tick(2999);
    assert.equal((await tested.calls("vpn_status")).length, 0);
    await tested.tick(1);
    assert.equal((await tested.calls("vpn_status")).length, 1);
    await tested.tick(6000);
    assert.equal((await tested.calls("vpn_status")).length, 3);
  });

  test("a failing poll shows its error, translated, and is not a sign-out", async () => {
    const tested = await open({
      responses: signedIn({ vpn_status: { error: SESSION_EXPIRED } }),
      storage: { razOzorLanguage: "de" },
    });
    await tested.tick();
    assert.equal(await tested.screen(), "vpn");
    assert.deepEqual(await errorBanner(tested), [SESSION_EXPIRED.message]);
    await tested.respond("vpn_status", { error: apiError("Browser sign-in was cancelled.") });
    await tested.tick();
    assert.deepEqual(await errorBanner(tested), ["Die Browser-Anmeldung wurde abgebrochen."]);
  });

  test("the same failure again does not wipe what is being typed", async () => {
    const tested = await open({ responses: { vpn_status: { error: "NetworkManager status unavailable." } } });
    await tested.tick();
    assert.equal(await tested.text("#login-error"), "NetworkManager status unavailable.");
    await tested.locator('input[name="email"]').fill("ada@example.org");
    await tested.tick(6000);
    assert.equal(await tested.locator('input[name="email"]').inputValue(), "ada@example.org");
  });

  test("a status asked for before a connect is discarded", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { hold: true }, vpn_connect: { hold: true } }) });
    await tested.tick();
    await tested.locator(".connect-control").click();
    await tested.settle("vpn_connect", { value: CONNECTED_IKEV2 });
    // The poll from before the connect answers last, with the old status.
    await tested.settle("vpn_status", { value: DISCONNECTED });
    assert.equal((await connectCard(tested)).label, "Disconnect");
    await tested.respond("vpn_status", { value: CONNECTED_IKEV2 });
    await tested.tick();
    assert.equal((await connectCard(tested)).label, "Disconnect");
    assert.deepEqual(await errorBanner(tested), []);
  });

  test("a status asked for before a disconnect is discarded", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: [{ value: CONNECTED_IKEV2 }, { hold: true }], vpn_disconnect: { hold: true } }) });
    await tested.tick();
    await tested.tick();
    await tested.locator(".connect-control").click();
    await tested.settle("vpn_disconnect", { value: DISCONNECTED });
    await tested.settle("vpn_status", { value: CONNECTED_IKEV2 });
    assert.equal((await connectCard(tested)).label, "Connect");
    await tested.respond("vpn_status", { value: DISCONNECTED });
    await tested.tick();
    assert.deepEqual(await errorBanner(tested), []);
  });

  test("a status asked for during sign-out is discarded", async () => {
    const tested = await open({
      responses: signedIn({
        vpn_status: [{ value: CONNECTED_IKEV2 }, { hold: true }],
        vpn_disconnect: { hold: true },
        auth_logout: { value: null },
      }),
    });
    await tested.tick();
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('[data-action="logout"]').click();
    await tested.tick();
    assert.deepEqual(await tested.heldCommands(), ["vpn_disconnect", "vpn_status"]);
    await tested.settle("vpn_disconnect", { value: DISCONNECTED });
    await tested.settle("vpn_status", { value: CONNECTED_IKEV2 });
    assert.equal(await tested.screen(), "login");
    await tested.respond("vpn_status", { value: DISCONNECTED });
    await tested.tick();
    assert.equal(await tested.locator("#login-error").count(), 0);
  });
});

describe("sign-out", () => {
  test("disconnects, signs out and closes the menu", async () => {
    const tested = await open({
      responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 }, vpn_disconnect: { value: DISCONNECTED }, auth_logout: { value: null } }),
    });
    await tested.tick();
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('[data-action="logout"]').click();
    assert.deepEqual((await tested.commands()).slice(-2), ["vpn_disconnect", "auth_logout"]);
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.locator(".popover").count(), 0);
    assert.equal(await tested.text(".login-title h1"), "Sign in to your account");
    // The disconnect's result is the page's status now: no loss is reported.
    await tested.respond("vpn_status", { value: DISCONNECTED });
    await tested.tick();
    assert.equal(await tested.locator("#login-error").count(), 0);
  });

  const failures = [
    { name: "the disconnect", responses: { vpn_disconnect: { error: "VPN teardown could not be confirmed. Recovery remains armed." } }, calls: ["vpn_disconnect"], screen: "vpn" },
    { name: "the sign-out", responses: { vpn_disconnect: { value: DISCONNECTED }, auth_logout: { error: apiError("Could not sign out.") } }, calls: ["vpn_disconnect", "auth_logout"], screen: "vpn" },
    { name: "an expired session", responses: { vpn_disconnect: { value: DISCONNECTED }, auth_logout: { error: SESSION_EXPIRED } }, calls: ["vpn_disconnect", "auth_logout"], screen: "login" },
  ];
  for (const c of failures) {
    test(`a failure of ${c.name}`, async () => {
      const tested = await open({ responses: signedIn(c.responses) });
      await tested.locator('[data-action="menu"]').click();
      await tested.locator('[data-action="logout"]').click();
      assert.deepEqual((await tested.commands()).slice(2), c.calls);
      assert.equal(await tested.screen(), c.screen);
      const shown = c.screen === "login" ? await tested.texts("#login-error") : await errorBanner(tested);
      const failure = c.responses.auth_logout?.error ?? c.responses.vpn_disconnect.error;
      assert.deepEqual(shown, [typeof failure === "string" ? failure : failure.message]);
    });
  }

  test("does nothing while a connect runs", async () => {
    const tested = await open({ responses: signedIn({ vpn_connect: { hold: true } }) });
    await tested.locator(".connect-control").click();
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('[data-action="logout"]').click();
    assert.equal((await tested.calls("vpn_disconnect")).length, 0);
    assert.equal((await tested.calls("auth_logout")).length, 0);
    // Not even a redraw: the menu stays open.
    assert.equal(await tested.locator(".main-menu").count(), 1);
  });
});

test("status changes made by the poll are announced", async () => {
  const tested = await open({ responses: signedIn() });
  const announcer = tested.locator('body > [aria-live="polite"]');
  assert.equal(await announcer.textContent(), "");
  await tested.respond("vpn_status", { value: CONNECTED_IKEV2 });
  await tested.tick();
  assert.equal(await announcer.textContent(), "Disconnect. Connected via IKEv2 · IPv4 ✓ · IPv6 —");
  await tested.respond("vpn_status", { value: DISCONNECTED });
  await tested.tick();
  assert.equal(await announcer.textContent(), "Connect. Ready to connect");
  assert.equal(await tested.locator('main > .error[role="alert"]').innerText(), LOST);
});
