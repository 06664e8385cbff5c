// Start-up, the three screens drawn from the state, the menus and links.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { DISCONNECTED, WEB_ORIGIN, usePage } from "./harness.mjs";
import { CONNECTED_IKEV2, LOCATIONS, OFFER, PAYLOAD, SESSION_EXPIRED, USER, apiError, signedIn } from "./fixtures.mjs";

const { open } = usePage();

function payloadWith(vpns, extra = {}) {
  return { auth_locations: { value: { completed: true, vpns, ...extra } } };
}

describe("start-up", () => {
  test("shows the loading card until the stored session is known", async () => {
    const tested = await open({ responses: { auth_restore: { hold: true } }, wait: false });
    const loading = tested.locator("main .surface.loading");
    await loading.waitFor();
    assert.equal(await loading.getAttribute("role"), "status");
    assert.equal(await loading.innerText(), "Loading your account…");
    assert.equal(await tested.locator("[data-screen]").count(), 0);

    await tested.settle("auth_restore", { value: USER });
    assert.equal(await tested.screen(), "vpn");
    assert.equal(await tested.locator(".loading").count(), 0);
  });

  test("an error during start-up shows in the banner above the loading card", async () => {
    const tested = await open({
      responses: { auth_restore: { value: USER }, auth_locations: { hold: true }, vpn_status: { error: "VPN worker failed." } },
      wait: false,
    });
    await tested.page.waitForFunction(() => window.__bridgeControl.held.length === 1);
    await tested.tick();
    assert.equal(await tested.text("main > .error"), "VPN worker failed.");
    assert.equal(await tested.locator("main .loading").count(), 1);
  });

  const cases = [
    {
      name: "no stored session",
      responses: { auth_restore: { value: null } },
      calls: ["auth_restore"],
      screen: "login",
      error: "",
    },
    {
      name: "a stored session",
      responses: signedIn(),
      calls: ["auth_restore", "auth_locations"],
      screen: "vpn",
      error: "",
    },
    {
      name: "a back end without restore",
      responses: { auth_restore: undefined },
      calls: ["auth_restore"],
      screen: "login",
      error: "Command auth_restore not found",
    },
    {
      name: "an expired session",
      responses: { auth_restore: { error: SESSION_EXPIRED } },
      calls: ["auth_restore"],
      screen: "login",
      error: "Your session has expired. Please sign in again.",
    },
    {
      name: "locations that fail to load",
      responses: { auth_restore: { value: USER }, auth_locations: { error: apiError("Could not load locations.") } },
      calls: ["auth_restore", "auth_locations"],
      screen: "vpn",
      error: "Could not load locations.",
    },
    {
      name: "locations refused with 401",
      responses: { auth_restore: { value: USER }, auth_locations: { error: SESSION_EXPIRED } },
      calls: ["auth_restore", "auth_locations"],
      screen: "login",
      error: "Your session has expired. Please sign in again.",
    },
  ];
  for (const c of cases) {
    test(`with ${c.name}`, async () => {
      const tested = await open({ responses: c.responses });
      assert.deepEqual(await tested.commands(), c.calls);
      assert.equal(await tested.screen(), c.screen);
      const errorSelector = c.screen === "login" ? "#login-error" : "main > .error";
      assert.deepEqual(await tested.texts(errorSelector), c.error ? [c.error] : []);
      assert.equal(await tested.locator("nav.tabs").count(), c.screen === "login" ? 0 : 1);
    });
  }

  test("the design preview runs without a bridge and says so in the form", async () => {
    const tested = await open({ bridge: false });
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.text("#login-error"), "Design preview. Native sign-in requires the Ubuntu app.");
    // The poll has nothing to ask; later calls fail like any other failure.
    await tested.tick(9000);
    await tested.locator('input[name="email"]').fill("ada@example.org");
    await tested.locator('input[name="password"]').fill("secret");
    await tested.locator("#login-form .primary").click();
    assert.match(await tested.text("#login-error"), /^Sign-in failed\. \S/);
  });
});

describe("the chosen server", () => {
  const ids = (...list) => list.map((id) => ({ id, groupId: 1, name: `Server ${id}` }));
  const cases = [
    { name: "the explicit choice", user: { ...USER, vpnId: 12 }, vpns: ids(1, 12, 30), click: "30", chosen: "Server 30" },
    { name: "the user's vpnId", user: { ...USER, vpnId: 12 }, vpns: ids(1, 12, 30), chosen: "Server 12" },
    { name: "the vpnId compared as text", user: { ...USER, vpnId: "12" }, vpns: ids(1, 12, 30), chosen: "Server 12" },
    { name: "id 1 when vpnId matches nothing", user: { ...USER, vpnId: 99 }, vpns: ids(30, "1", 12), chosen: "Server 1" },
    { name: "id 1 when vpnId is 0", user: { ...USER, vpnId: 0 }, vpns: ids(30, 1), chosen: "Server 1" },
    { name: "the first location without a match", user: { ...USER, vpnId: 99 }, vpns: ids(30, 12), chosen: "Server 30" },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const tested = await open({ responses: { auth_restore: { value: c.user }, ...payloadWith(c.vpns) } });
      if (c.click) {
        await tested.locator(`[data-server="${c.click}"]`).click();
      }
      assert.equal(await tested.currentServer(), c.chosen);
      assert.equal(await tested.text(".default-badge"), `Default: ${c.chosen}`);
      assert.deepEqual(await tested.texts('.server[aria-pressed="true"] strong'), [c.chosen]);
    });
  }

  test("a user with vpnId 12 and locations 1, 12 and 30", async () => {
    const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith(ids(1, 12, 30)) } });
    assert.deepEqual(await tested.texts(".server.selected strong"), ["Server 12"]);
    assert.deepEqual(await tested.texts(".server .standard"), ["Default"]);
    assert.equal(await tested.locator('[data-server="1"] .standard').count(), 1);
  });

  test("without locations nothing is chosen and Try again loads them", async () => {
    const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith([]) } });
    assert.equal(await tested.currentServer(), "Select a server");
    assert.equal(await tested.locator(".default-badge").count(), 0);
    assert.equal(await tested.text(".servers.empty p"), "No server locations have been loaded.");

    await tested.respond("auth_locations", { value: PAYLOAD });
    await tested.locator('[data-action="refresh"]').click();
    assert.equal(await tested.locator(".server").count(), LOCATIONS.length);
  });

  test("a choice is not stored", async () => {
    const tested = await open({ responses: signedIn() });
    await tested.locator('[data-server="30"]').click();
    assert.equal(await tested.currentServer(), "Japan");
    await tested.reload();
    assert.equal(await tested.currentServer(), "United States");
  });

  test("offers are kept off the list, in the payload's order otherwise", async () => {
    const vpns = [LOCATIONS[0], OFFER, { ...OFFER, id: 901, groupId: "3" }, LOCATIONS[1]];
    const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith(vpns) } });
    assert.deepEqual(await tested.texts(".server strong"), ["Germany", "United States"]);
  });
});

describe("locations on the VPN screen", () => {
  const flags = [
    { name: "countryCode DE", location: { countryCode: "DE" }, flag: "de.svg" },
    { name: "country_code gb only", location: { country_code: "gb" }, flag: "gb.svg" },
    { name: "countryCode before country_code", location: { countryCode: "fr", country_code: "gb" }, flag: "fr.svg" },
    { name: "a code without a flag asset", location: { countryCode: "nl" }, flag: "nl.svg" },
    { name: "a three-letter code", location: { countryCode: "GBR" }, flag: null },
    { name: "no code", location: {}, flag: null },
    { name: "a code with markup", location: { countryCode: "d)" }, flag: null },
  ];
  test("flags, from the code's two letters or a globe", async () => {
    const vpns = flags.map((c, index) => ({ id: index + 2, groupId: 1, name: c.name, ...c.location }));
    const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith(vpns) } });
    const shown = await tested.page.$$eval(".server", (buttons) =>
      buttons.map((button) => {
        const flag = button.querySelector(".flag");
        return flag === null ? button.firstChild.textContent : getComputedStyle(flag).backgroundImage;
      }),
    );
    flags.forEach((c, index) => {
      if (c.flag === null) {
        assert.equal(shown[index], "🌐", c.name);
      } else {
        assert.ok(shown[index].endsWith(`/${c.flag}")`), `${c.name}: ${shown[index]}`);
      }
    });
  });

  test("details of each location", async () => {
    const vpns = [
      { id: 1, groupId: 1, name: "Germany", city: "Frankfurt", wireguardServer: { serverKey: "abc" } },
      { id: 2, groupId: 1, city: "", wireguardServer: { serverKey: "" } },
    ];
    const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith(vpns) } });
    const details = await tested.page.$$eval(".server", (buttons) =>
      buttons.map((button) => ({
        name: button.querySelector("strong").textContent,
        city: button.querySelector("p")?.textContent ?? null,
        kind: button.querySelector("small").textContent,
        badges: [...button.querySelectorAll(".ip-badges span")].map((span) => `${span.textContent}:${span.title}`),
      })),
    );
    assert.deepEqual(details, [
      {
        name: "Germany",
        city: "Frankfurt",
        kind: "WireGuard configuration available",
        badges: ["IPv4:Tunnel test pending", "IPv6:Tunnel test pending"],
      },
      { name: "VPN server", city: null, kind: "IKEv2 (IPsec)", badges: ["IPv4:Tunnel test pending", "IPv6:Tunnel test pending"] },
    ]);
  });

  test("markup in server texts is shown as literal text", async () => {
    const hostile = `<img src=x onerror="window.__owned=1">&amp;"'`;
    const vpns = [{ id: `7"><b>x</b>`, groupId: 1, name: hostile, city: `<script>window.__owned=2</script>` }];
    const user = { ...USER, vpnId: `7"><b>x</b>`, publicId: `<i>id</i>` };
    const tested = await open({ responses: { auth_restore: { value: user }, ...payloadWith(vpns, { product: { name: hostile } }) } });
    assert.equal(await tested.text(".server strong"), hostile);
    assert.equal(await tested.text(".server p"), `<script>window.__owned=2</script>`);
    assert.equal(await tested.currentServer(), hostile);
    assert.equal(await tested.text(".default-badge"), `Default: ${hostile}`);
    assert.equal(await tested.locator(".server").getAttribute("data-server"), `7"><b>x</b>`);
    assert.equal(await tested.text(".account-strip span"), "Public ID: <i>id</i>");
    assert.equal(await tested.locator("main img, main b, main i, main script").count(), 0);
    await tested.locator('.tabs [data-page="pro"]').click();
    assert.equal(await tested.text(".product-summary"), hostile);
    assert.equal(await tested.locator(".product-summary *").count(), 0);
    assert.equal(await tested.page.evaluate(() => window.__owned), undefined);
  });

  test("the WireGuard button follows the chosen server's key and keeps a saved choice", async () => {
    const tested = await open({ responses: signedIn(), storage: { razOzorProtocol: "wireguard" } });
    const wireguard = tested.locator('[data-protocol="wireguard"]');
    assert.equal(await wireguard.isDisabled(), false);
    await tested.locator('[data-server="30"]').click(); // an empty key
    assert.equal(await wireguard.isDisabled(), true);
    assert.equal(await wireguard.getAttribute("aria-pressed"), "true");
    assert.equal(await tested.locator('[data-protocol="ikev2"]').isDisabled(), false);
    await tested.locator('[data-server="4"]').click(); // no WireGuard server at all
    assert.equal(await wireguard.isDisabled(), true);
  });
});

describe("protocol choice", () => {
  const stored = [
    { value: undefined, protocol: "auto" },
    { value: "wireguard", protocol: "wireguard" },
    { value: "IKEv2", protocol: "auto" },
    { value: "openvpn", protocol: "auto" },
  ];
  for (const c of stored) {
    test(`starts as ${c.protocol} with ${JSON.stringify(c.value)} stored`, async () => {
      const storage = c.value === undefined ? {} : { razOzorProtocol: c.value };
      const tested = await open({ responses: signedIn(), storage });
      assert.deepEqual(
        await tested.page.$$eval('.protocol[aria-pressed="true"]', (buttons) => buttons.map((b) => b.dataset.protocol)),
        [c.protocol],
      );
    });
  }

  test("a chosen protocol is stored and still chosen after a restart", async () => {
    const tested = await open({ responses: signedIn() });
    await tested.locator('[data-protocol="ikev2"]').click();
    assert.equal(await tested.storage("razOzorProtocol"), "ikev2");
    await tested.reload();
    assert.equal(await tested.locator('[data-protocol="ikev2"]').getAttribute("aria-pressed"), "true");
  });
});

describe("subscription screen", () => {
  const cases = [
    { name: "a single product with a title and no name", product: { title: "PRO yearly" }, summary: "PRO yearly" },
    {
      name: "a list, names before titles, empty ones left out",
      product: [{ name: "A", title: "ignored" }, { title: "B" }, { name: "", title: "" }, {}, { name: "C" }],
      summary: "A · B · C",
    },
    { name: "no product", product: undefined, summary: null },
    { name: "an empty list", product: [], summary: null },
  ];
  for (const c of cases) {
    test(`summary with ${c.name}`, async () => {
      const tested = await open({ responses: { auth_restore: { value: USER }, ...payloadWith(LOCATIONS, { product: c.product }) } });
      await tested.locator('.tabs [data-page="pro"]').click();
      assert.deepEqual(await tested.texts(".product-summary"), c.summary === null ? [] : [c.summary]);
    });
  }

  test("shows the account and links to the provider's pages", async () => {
    const tested = await open({ responses: signedIn({ open_external: { value: null } }) });
    await tested.locator('.tabs [data-page="pro"]').click();
    assert.equal(await tested.screen(), "pro");
    assert.equal(await tested.text(".subscription .account-strip strong"), USER.publicId);
    assert.deepEqual(await tested.texts(".plan-card strong"), ["Monthly", "6 months", "Yearly"]);
    assert.equal(await tested.locator(".plan-card.popular strong").innerText(), "Yearly");
    assert.deepEqual(await tested.texts(".legal-links button"), ["Privacy Policy", "Terms of Use"]);
    for (const selector of [".subscription .primary", ".payment-card.alternative", ".plan-card >> nth=1", ".legal-links button >> nth=1"]) {
      await tested.locator(selector).click();
    }
    assert.deepEqual(
      (await tested.calls("open_external")).map((call) => call.args.url),
      ["/customer/my-dashboard", "/payment-options", "/pricing", "/terms-and-conditions"].map((p) => WEB_ORIGIN + p),
    );
    assert.equal(await tested.screen(), "pro");
  });

  test("Refresh subscription loads the locations again and clears the error", async () => {
    const tested = await open({ responses: signedIn({ open_external: { error: "Diese externe Adresse ist nicht erlaubt." } }) });
    await tested.locator('.tabs [data-page="pro"]').click();
    await tested.locator(".plan-card >> nth=0").click();
    assert.equal(await tested.text("main > .error"), "Could not open your browser.");
    await tested.respond("auth_locations", { value: { ...PAYLOAD, product: { name: "New plan" } } });
    await tested.locator('[data-action="refresh"]').click();
    assert.equal(await tested.locator("main > .error").count(), 0);
    assert.equal(await tested.text(".product-summary"), "New plan");
    assert.deepEqual(await tested.commands(), ["auth_restore", "auth_locations", "open_external", "auth_locations"]);
  });
});

describe("pages, menus and links", () => {
  test("the main menu lists Logout only when signed in", async () => {
    const signedOut = await open();
    await signedOut.locator('[data-action="menu"]').click();
    assert.deepEqual(await signedOut.texts(".main-menu button"), ["Login", "Logging Policy", "Privacy Terms", "Terms of Use"]);
    const user = await open({ responses: signedIn() });
    await user.locator('[data-action="menu"]').click();
    assert.deepEqual(await user.texts(".main-menu button"), ["Login", "Logout", "Logging Policy", "Privacy Terms", "Terms of Use"]);
    assert.equal(await user.locator('[data-action="menu"]').getAttribute("aria-expanded"), "true");
  });

  test("a link opens the provider's page and leaves the menu open", async () => {
    const tested = await open({ responses: { open_external: { value: null } } });
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('.main-menu [data-link="/logging-policy"]').click();
    assert.equal(await tested.locator(".main-menu").count(), 1);
    await tested.locator(".info-card >> nth=1").click();
    assert.deepEqual(await tested.calls("open_external"), [
      { command: "open_external", args: { url: `${WEB_ORIGIN}/logging-policy` } },
      { command: "open_external", args: { url: `${WEB_ORIGIN}/forgot-password` } },
    ]);
    // The second click was outside the menu, so that one closed it.
    assert.equal(await tested.locator(".main-menu").count(), 0);
  });

  test("a link that cannot be opened says so whatever the back end reported", async () => {
    const tested = await open({ responses: { open_external: { error: "Diese externe Adresse ist nicht erlaubt." } } });
    await tested.locator('.read-privacy button').click();
    assert.equal(await tested.text("#login-error"), "Could not open your browser.");
    assert.equal((await tested.calls("open_external"))[0].args.url, `${WEB_ORIGIN}/privacy`);
  });

  test("one menu at a time; Escape and clicks outside close it", async () => {
    const tested = await open();
    const menu = tested.locator('[data-action="menu"]');
    const languages = tested.locator('[data-action="languages"]');
    await menu.click();
    await languages.click();
    assert.deepEqual([await tested.locator(".main-menu").count(), await tested.locator(".language-menu").count()], [0, 1]);
    await tested.page.keyboard.press("Escape");
    assert.equal(await tested.locator(".popover").count(), 0);
    await menu.click();
    await tested.locator(".brand").click();
    assert.equal(await tested.locator(".popover").count(), 0);
    await menu.click();
    await menu.click();
    assert.equal(await tested.locator(".popover").count(), 0);
  });

  test("Escape with no menu open leaves the page as it is", async () => {
    const tested = await open();
    await tested.locator('input[name="email"]').fill("typed@example.org");
    await tested.page.keyboard.press("Escape");
    assert.equal(await tested.locator('input[name="email"]').inputValue(), "typed@example.org");
  });

  test("page buttons: tabs, the menu's Login entry and Continue", async () => {
    const tested = await open({ responses: signedIn({ auth_locations: { error: apiError("Could not load locations.") } }) });
    assert.equal(await tested.text("main > .error"), "Could not load locations.");
    await tested.locator('.tabs [data-page="pro"]').click();
    assert.equal(await tested.screen(), "pro");
    assert.equal(await tested.locator("main > .error").count(), 0);
    assert.equal(await tested.locator('.tabs [data-page="pro"]').getAttribute("class"), "active");

    await tested.locator('[data-action="menu"]').click();
    await tested.locator('.main-menu [data-page="login"]').click();
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.locator(".popover").count(), 0);
    assert.equal(await tested.text(".login-title h1"), "You are already logged with Email/Username");
    assert.equal(await tested.locator("nav.tabs").count(), 0);

    await tested.locator(".continue").click();
    assert.equal(await tested.screen(), "vpn");
  });

  test("the VPN status starts disconnected in the status record's key order", async () => {
    const tested = await open({ responses: signedIn({ vpn_status: { value: { ...DISCONNECTED } } }) });
    await tested.tick();
    assert.equal(await tested.text(".connect-status"), "Ready to connect");
    assert.equal(await tested.text(".connect-control strong"), "Connect");
    assert.equal(await tested.locator(".connect-card").getAttribute("class"), "surface connect-card");
    // No change, so no redraw: a mark on the drawn element survives the poll.
    await tested.page.evaluate(() => document.querySelector(".connect-card").setAttribute("data-mark", "1"));
    await tested.tick();
    assert.equal(await tested.locator('.connect-card[data-mark="1"]').count(), 1);
    await tested.respond("vpn_status", { value: CONNECTED_IKEV2 });
    await tested.tick();
    assert.equal(await tested.locator('.connect-card[data-mark="1"]').count(), 0);
  });
});
