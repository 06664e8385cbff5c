// Password sign-in, browser sign-in, and how failures become the text shown.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { usePage } from "./harness.mjs";
import { CONNECTED_IKEV2, PAYLOAD, SESSION_EXPIRED, USER, apiError, signedIn } from "./fixtures.mjs";

const { open } = usePage();

async function submit(tested, email, password) {
  await tested.locator('input[name="email"]').fill(email);
  await tested.locator('input[name="password"]').fill(password);
  await tested.locator('input[name="password"]').press("Enter");
  await tested.idle();
}

describe("password sign-in", () => {
  const refused = [
    { name: "an e-mail of only spaces", email: "   ", password: "secret" },
    { name: "no at sign", email: "ada.example.org", password: "secret" },
    { name: "an empty e-mail", email: "", password: "secret" },
    { name: "an empty password", email: "ada@example.org", password: "" },
    { name: "two at signs", email: "ada@@example.org", password: "secret" },
  ];
  test("refused input never reaches the back end", async () => {
    const tested = await open();
    for (const c of refused) {
      await submit(tested, c.email, c.password);
      assert.deepEqual(await tested.commands(), ["auth_restore"], c.name);
      assert.equal(await tested.text("#login-error"), "Enter a valid email address and your password.", c.name);
      assert.equal(await tested.page.evaluate(() => document.activeElement.id), "login-error", c.name);
      assert.equal(await tested.locator('input[name="password"]').inputValue(), "", c.name);
      assert.equal(await tested.locator('input[name="email"]').inputValue(), c.email.trim(), c.name);
    }
  });

  test("an address without a dot after the at sign is left to the back end", async () => {
    const tested = await open({ responses: { auth_login: { value: USER }, auth_locations: { value: PAYLOAD } } });
    await submit(tested, "ada@localhost", "  pass word ");
    assert.deepEqual(await tested.calls("auth_login"), [
      { command: "auth_login", args: { email: "ada@localhost", password: "  pass word " } },
    ]);
    assert.deepEqual(await tested.commands(), ["auth_restore", "auth_login", "auth_locations"]);
    assert.equal(await tested.screen(), "vpn");
    assert.equal(await tested.currentServer(), "United States");
  });

  test("while it runs, the form shows it and nothing starts twice", async () => {
    const tested = await open({ responses: { auth_login: { hold: true }, auth_locations: { value: PAYLOAD } } });
    await submit(tested, "ada@example.org", "secret");
    const submitButton = tested.locator("#login-form .primary");
    assert.equal(await submitButton.innerText(), "…");
    assert.equal(await submitButton.isDisabled(), true);
    assert.deepEqual(await tested.page.$$eval(".provider", (buttons) => buttons.map((b) => b.disabled)), [true, true, true]);
    assert.equal(await tested.locator('input[name="password"]').inputValue(), "");
    // The e-mail is kept; another Enter submits nothing new.
    assert.equal(await tested.locator('input[name="email"]').inputValue(), "ada@example.org");
    await tested.locator('input[name="password"]').fill("again");
    await tested.locator('input[name="password"]').press("Enter");
    await tested.idle();
    assert.equal((await tested.calls("auth_login")).length, 1);

    await tested.settle("auth_login", { value: USER });
    assert.equal(await tested.screen(), "vpn");
  });

  const failures = [
    { name: "401", error: SESSION_EXPIRED, shown: "Email or password is incorrect. Please try again." },
    {
      name: "200 naming the credentials in any case",
      error: apiError("These CrEdEnTiAlS do not work", { status: 200, kind: "api_error" }),
      shown: "Email or password is incorrect. Please try again.",
    },
    {
      name: "200 with the wording only in a field error",
      error: apiError("Refused.", { status: 200, kind: "api_error", errors: { password: ["Password is wrong"] } }),
      shown: "Email or password is incorrect. Please try again.",
    },
    {
      name: "200 with a provider code",
      error: apiError("Error 0x1", { status: 200, kind: "api_error" }),
      shown: "Email or password is incorrect. Please try again.",
    },
    {
      name: "200 that does not match",
      error: apiError("Account locked.", { status: 200, kind: "api_error" }),
      shown: "Sign-in failed. Account locked.",
    },
    {
      name: "500 naming the credentials",
      error: apiError("Credentials store is down", { status: 500, kind: "api_error" }),
      shown: "Sign-in failed. Credentials store is down",
    },
    {
      name: "422 with a field error",
      error: apiError("The given data was invalid.", { status: 422, kind: "validation", errors: { email: ["The email must be valid."] } }),
      shown: "Sign-in failed. The given data was invalid.\nThe email must be valid.",
    },
    {
      name: "422 whose field error repeats the message",
      error: apiError("The email must be valid.", { status: 422, kind: "validation", errors: { email: ["The email must be valid."] } }),
      shown: "Sign-in failed. The email must be valid.",
    },
    {
      name: "a client error",
      error: apiError("VPN Kivo is not reachable. Please check your connection."),
      shown: "Sign-in failed. VPN Kivo is not reachable. Please check your connection.",
    },
  ];
  test("failures: wrong credentials or the back end's words", async () => {
    const tested = await open({ responses: { auth_login_diagnostics: { value: null } } });
    for (const c of failures) {
      await tested.respond("auth_login", { error: c.error });
      await submit(tested, "ada@example.org", "secret");
      assert.equal(await tested.text("#login-error"), c.shown, c.name);
      assert.equal(await tested.screen(), "login", c.name);
      assert.equal(await tested.locator(".login-diagnostics").count(), 0, c.name);
      assert.equal(await tested.page.evaluate(() => document.activeElement.id), "login-error", c.name);
    }
  });

  test("the diagnostics are shown under the error until the next attempt", async () => {
    const diagnostics = { accessTokenPresent: false, completed: false, endpoint: "/api/v1/user/token", httpStatus: 200 };
    const tested = await open({
      responses: {
        auth_login: { error: apiError("Refused.", { status: 200, kind: "api_error" }) },
        auth_login_diagnostics: { value: diagnostics },
        auth_browser_login: { hold: true },
      },
    });
    await submit(tested, "ada@example.org", "secret");
    assert.deepEqual(await tested.commands(), ["auth_restore", "auth_login", "auth_login_diagnostics"]);
    assert.equal(await tested.text(".login-diagnostics summary"), "Support details");
    assert.deepEqual(JSON.parse(await tested.page.$eval(".login-diagnostics pre", (pre) => pre.textContent)), diagnostics);
    assert.equal(await tested.page.$eval(".login-diagnostics pre", (pre) => pre.textContent), JSON.stringify(diagnostics, null, 2));

    await tested.locator(".provider.apple").click();
    assert.equal(await tested.locator(".login-diagnostics").count(), 0);
    assert.equal(await tested.locator("#login-error").count(), 0);
  });

  test("a failing diagnostics call is ignored", async () => {
    const tested = await open({ responses: { auth_login: { error: SESSION_EXPIRED } } });
    await submit(tested, "ada@example.org", "secret");
    assert.equal(await tested.text("#login-error"), "Email or password is incorrect. Please try again.");
    assert.equal(await tested.locator(".login-diagnostics").count(), 0);
  });

  test("the eye shows and hides the password without a redraw", async () => {
    const tested = await open();
    const field = tested.locator('input[name="password"]');
    const eye = tested.locator('[data-action="password"]');
    await field.fill("secret");
    await eye.click();
    assert.deepEqual([await field.getAttribute("type"), await eye.getAttribute("aria-pressed")], ["text", "true"]);
    assert.equal(await field.inputValue(), "secret");
    await eye.click();
    assert.deepEqual([await field.getAttribute("type"), await eye.getAttribute("aria-pressed")], ["password", "false"]);
  });
});

describe("how failures read", () => {
  // The banner of the VPN screen shows what Try again's failure turns into.
  const cases = [
    {
      name: "message first, then every field message in order, once each, without empty ones",
      error: apiError("Could not load locations.", {
        errors: { a: ["first", "", "second"], b: ["Could not load locations.", "first", "third"], c: [] },
      }),
      shown: "Could not load locations.\nfirst\nsecond\nthird",
    },
    { name: "a plain text error", error: "VPN worker failed.", shown: "VPN worker failed." },
    {
      name: "an error without a message",
      error: { kind: "api_error", status: 500, errors: { x: ["only a field"] } },
      shown: "[object Object]\nonly a field",
    },
    {
      name: "a message named like an object member, in German",
      error: apiError("toString"),
      storage: { razOzorLanguage: "de" },
      shown: "toString",
    },
    {
      name: "a table key in German",
      error: apiError("Browser sign-in was cancelled."),
      storage: { razOzorLanguage: "de" },
      shown: "Die Browser-Anmeldung wurde abgebrochen.",
    },
    {
      name: "a field message that is a table key stays as sent",
      error: apiError("Refused.", { errors: { x: ["Menu"] } }),
      storage: { razOzorLanguage: "de" },
      shown: "Refused.\nMenu",
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const tested = await open({ responses: signedIn({ auth_locations: [{ value: { completed: true, vpns: [] } }, { error: c.error }] }), storage: c.storage });
      await tested.locator('[data-action="refresh"]').click();
      assert.equal(await tested.page.$eval("main > .error", (element) => element.innerText), c.shown);
    });
  }

  test("each line of a combined error is on a line of its own", async () => {
    const error = apiError("The given data was invalid.", { errors: { email: ["The email must be valid."] } });
    const tested = await open({ responses: signedIn({ auth_locations: [{ value: { completed: true, vpns: [] } }, { error }] }) });
    await tested.locator('[data-action="refresh"]').click();
    const lines = await tested.page.$eval("main > .error", (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    });
    assert.equal(lines, 2);
  });

  test("401 from any command signs the page out and keeps the VPN's state", async () => {
    const tested = await open({
      responses: signedIn({
        auth_locations: [{ value: PAYLOAD }, { error: SESSION_EXPIRED }],
        vpn_status: { value: CONNECTED_IKEV2 },
      }),
    });
    await tested.tick();
    await tested.locator('.tabs [data-page="pro"]').click();
    await tested.locator('[data-action="refresh"]').click();
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.locator("nav.tabs").count(), 0);
    assert.equal(await tested.text(".login-title h1"), "Sign in to your account");
    assert.equal(await tested.text("#login-error"), "Your session has expired. Please sign in again.");
    // Still connected: switching accounts is refused.
    await tested.locator(".provider.google").click();
    assert.equal(await tested.text("#login-error"), "Disconnect the VPN before switching accounts.");
    assert.equal((await tested.calls("auth_browser_login")).length, 0);
    // Page buttons lead nowhere but the sign-in screen while signed out.
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('.main-menu [data-page="login"]').click();
    assert.equal(await tested.screen(), "login");
  });
});

describe("browser sign-in", () => {
  for (const provider of ["google", "amazon", "apple"]) {
    test(`with ${provider}`, async () => {
      const tested = await open({ responses: { auth_browser_login: { hold: true }, auth_locations: { value: PAYLOAD } } });
      await tested.locator('input[name="email"]').fill("typed@example.org");
      await tested.locator(`[data-provider="${provider}"]`).click();
      assert.deepEqual(await tested.calls("auth_browser_login"), [{ command: "auth_browser_login", args: { provider } }]);
      assert.equal(await tested.text(".provider-note"), "Complete sign-in and confirm your account in the browser.");
      assert.equal(await tested.locator('[data-action="cancel-browser"]').count(), 1);
      assert.deepEqual(await tested.page.$$eval(".provider", (buttons) => buttons.map((b) => b.disabled)), [true, true, true]);
      assert.equal(await tested.locator("#login-form .primary").isDisabled(), true);
      // The address typed so far survives the redraw.
      assert.equal(await tested.locator('input[name="email"]').inputValue(), "typed@example.org");

      await tested.settle("auth_browser_login", { value: { ...USER, vpnId: 30 } });
      assert.equal(await tested.screen(), "vpn");
      assert.equal(await tested.currentServer(), "Japan");
      assert.deepEqual(await tested.commands(), ["auth_restore", "auth_browser_login", "auth_locations"]);
    });
  }

  test("a password submission does nothing while the browser sign-in runs", async () => {
    const tested = await open({ responses: { auth_browser_login: { hold: true } } });
    await tested.locator(".provider.google").click();
    await submit(tested, "ada@example.org", "secret");
    assert.equal((await tested.calls("auth_login")).length, 0);
  });

  const results = [
    { name: "a record without publicId", answer: { value: { vpnId: 1 } }, shown: "Invalid browser sign-in response." },
    { name: "null", answer: { value: null }, shown: "Invalid browser sign-in response." },
    {
      name: "the back end's refusal",
      answer: { error: apiError("Browser sign-in failed.") },
      shown: "Browser sign-in failed.",
    },
  ];
  for (const c of results) {
    test(`ending with ${c.name}`, async () => {
      const tested = await open({ responses: { auth_browser_login: c.answer } });
      await tested.locator(".provider.amazon").click();
      assert.equal(await tested.screen(), "login");
      assert.equal(await tested.text("#login-error"), c.shown);
      assert.equal(await tested.text(".provider-note"), "Secure browser sign-in returns you to this app.");
      assert.equal(await tested.locator('[data-action="cancel-browser"]').count(), 0);
      assert.deepEqual(await tested.commands(), ["auth_restore", "auth_browser_login"]);
    });
  }

  const cancelled = [
    { language: "en", shown: "Browser sign-in was cancelled." },
    { language: "de", shown: "Die Browser-Anmeldung wurde abgebrochen." },
    { language: "ku", shown: "Têketina bi gerokê hat betalkirin." },
    { language: "ar", shown: "تم إلغاء تسجيل الدخول عبر المتصفح." },
    { language: "zh", shown: "Browser sign-in was cancelled." },
  ];
  for (const c of cancelled) {
    test(`Cancel sign-in ends it with the back end's message, in ${c.language}`, async () => {
      const tested = await open({
        responses: { auth_browser_login: { hold: true }, auth_browser_cancel: { value: null } },
        storage: { razOzorLanguage: c.language },
      });
      await tested.locator(".provider.google").click();
      await tested.locator('[data-action="cancel-browser"]').click();
      assert.deepEqual(await tested.commands(), ["auth_restore", "auth_browser_login", "auth_browser_cancel"]);
      await tested.settle("auth_browser_login", { error: apiError("Browser sign-in was cancelled.") });
      assert.equal(await tested.text("#login-error"), c.shown);
    });
  }

  test("a cancel that fails is reported while the sign-in goes on", async () => {
    const tested = await open({ responses: { auth_browser_login: { hold: true }, auth_browser_cancel: { error: "Browser sign-in is busy." } } });
    await tested.locator(".provider.google").click();
    await tested.locator('[data-action="cancel-browser"]').click();
    assert.equal(await tested.text("#login-error"), "Browser sign-in is busy.");
    assert.equal(await tested.locator('[data-action="cancel-browser"]').count(), 1);
  });

  test("an expired session during browser sign-in leaves the page signed out", async () => {
    const tested = await open({ responses: signedIn({ auth_browser_login: { error: SESSION_EXPIRED } }) });
    await tested.locator('[data-action="menu"]').click();
    await tested.locator('.main-menu [data-page="login"]').click();
    await tested.locator(".provider.google").click();
    assert.equal(await tested.screen(), "login");
    assert.equal(await tested.text(".login-title h1"), "Sign in to your account");
    assert.equal(await tested.text("#login-error"), "Your session has expired. Please sign in again.");
  });
});
