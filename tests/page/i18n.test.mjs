// The eleven languages: the tables, the three lookups and their fallbacks, switching, direction.

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import vm from "node:vm";
import { WEB_DIR, usePage } from "./harness.mjs";
import { CONNECTED_IKEV2, apiError, signedIn } from "./fixtures.mjs";

const { open } = usePage();

const LANGUAGES = ["en", "de", "zh", "ru", "bs", "es", "it", "tr", "ku", "ar", "fa"];
const LOGIN_NAMES = ["language", "heading", "provider", "email", "password", "privacy", "login", "register", "registration", "forgot", "reset"];
// Phrases the page looks up through tr() or localize() only, or only as back-end messages: no
// German argument in the script stands behind them.
const NOT_THROUGH_TXT = [
  "Login", "Logout", "Logging Policy", "Privacy Policy", "Terms of Use", "You are already signed in", "Continue", "or",
  "Connect", "Ready to connect", "Default", "Your Privacy Matters", "Safe. Secure.", "Anonymous.", "VPN SERVER",
  "RAZOzor account", "Public ID", "RAZOzor benefits", "Browser sign-in was cancelled.",
];

async function loadTables() {
  const sandbox = { window: {} };
  vm.createContext(sandbox);
  for (const file of ["ubuntu-i18n.js", "desktop-i18n.js"]) {
    vm.runInContext(await fs.readFile(path.join(WEB_DIR, file), "utf8"), sandbox, { filename: file });
  }
  return JSON.parse(JSON.stringify(sandbox.window));
}

describe("tables", () => {
  test("sign-in copy: every language has the eleven names", async () => {
    const { razOzorLoginTexts: copy } = await loadTables();
    assert.deepEqual(Object.keys(copy), LANGUAGES);
    for (const language of LANGUAGES) {
      assert.deepEqual(Object.keys(copy[language]).sort(), [...LOGIN_NAMES].sort(), language);
      for (const name of LOGIN_NAMES) {
        assert.equal(typeof copy[language][name], "string", `${language}.${name}`);
        assert.ok(copy[language][name] !== "" || (language === "en" && name === "registration"), `${language}.${name}`);
      }
    }
  });

  test("desktop table: German, Russian and Kurdish cover the same 74 phrases, the others a few", async () => {
    const { razOzorDesktopTexts: desktop } = await loadTables();
    assert.equal(desktop.en, undefined);
    const keys = Object.keys(desktop.de);
    assert.equal(keys.length, 74);
    for (const language of ["ru", "ku"]) {
      assert.deepEqual(Object.keys(desktop[language]), keys, language);
    }
    for (const [language, count] of Object.entries({ ar: 8, fa: 8, zh: 4, bs: 4, es: 4, it: 4, tr: 4 })) {
      assert.equal(Object.keys(desktop[language]).length, count, language);
      for (const key of Object.keys(desktop[language])) {
        assert.ok(keys.includes(key), `${language}: ${key}`);
      }
    }
  });

  test("Russian and Kurdish: translated, names kept, no markup characters", async () => {
    const { razOzorDesktopTexts: desktop } = await loadTables();
    const names = ["VPN Kivo", "RAZOzor", "WireGuard", "IKEv2 (IPsec)", "Bitcoin", "USDT"];
    for (const language of ["ru", "ku"]) {
      for (const [english, text] of Object.entries(desktop[language])) {
        assert.ok(text.trim() !== "" && !/[<&]/.test(text), `${language}: ${english}`);
        for (const name of names.filter((n) => english.includes(n))) {
          assert.ok(text.includes(name), `${language}: ${english} -> ${text}`);
        }
        assert.ok(text !== english || english === "IKEv2 (IPsec)", `${language} leaves "${english}" in English`);
      }
      assert.match(desktop[language]["Loading your account…"], /…$/, language);
    }
  });
});

describe("lookups and their fallbacks", () => {
  // What each language shows where the three lookups and localize() differ.
  const cases = [
    {
      language: "en",
      heading: "Sign in to your account",
      menuPrivacy: "Privacy Terms",
      signedInHeading: "You are already logged with Email/Username",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "Sign-in failed.",
    },
    {
      language: "xx",
      heading: "Sign in to your account",
      menuPrivacy: "Privacy Policy",
      signedInHeading: "You are already signed in",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "Sign-in failed.",
    },
    {
      language: "constructor",
      heading: "Sign in to your account",
      menuPrivacy: "Privacy Policy",
      signedInHeading: "You are already signed in",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "Sign-in failed.",
    },
    {
      language: "de",
      heading: "Mit deinem Konto anmelden",
      menuPrivacy: "Datenschutzerklärung",
      signedInHeading: "Du bist bereits angemeldet",
      menuLabel: "Menü",
      footer: "Deine Privatsphäre zählt",
      failed: "Anmeldung fehlgeschlagen.",
    },
    {
      language: "ru",
      heading: "Войти в аккаунт",
      menuPrivacy: "Политика конфиденциальности",
      signedInHeading: "Вы уже вошли в аккаунт",
      menuLabel: "Меню",
      footer: "Ваша конфиденциальность важна",
      failed: "Не удалось войти.",
    },
    {
      language: "es",
      heading: "Inicia sesión en tu cuenta",
      menuPrivacy: "Privacy Policy",
      signedInHeading: "You are already signed in",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "No se pudo iniciar sesión.",
    },
    {
      language: "bs",
      heading: "Prijavite se na svoj račun",
      menuPrivacy: "Uslovi privatnosti",
      signedInHeading: "Već ste prijavljeni sa e-poštom/korisničkim imenom",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "Prijava nije uspjela.",
    },
    {
      language: "zh",
      heading: "登录你的账户",
      menuPrivacy: "隐私权与条款",
      signedInHeading: "您已经使用电子邮件/用户名登录",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "登录失败。",
    },
    {
      language: "it",
      heading: "Accedi al tuo account",
      menuPrivacy: "Termini e Condizioni",
      signedInHeading: "Hai già effettuato l'accesso con Email/Nome utente",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "Accesso non riuscito.",
    },
    {
      language: "ar",
      heading: "تسجيل الدخول إلى حسابك",
      menuPrivacy: "Privacy Policy",
      signedInHeading: "You are already signed in",
      menuLabel: "Menu",
      footer: "Your Privacy Matters",
      failed: "تعذر تسجيل الدخول.",
    },
  ];
  for (const c of cases) {
    test(`in ${c.language}`, async () => {
      const tested = await open({
        responses: { auth_login: { error: apiError("Account locked.", { status: 200 }) }, auth_login_diagnostics: { value: null } },
        storage: { razOzorLanguage: c.language },
      });
      assert.equal(await tested.text(".login-title h1"), c.heading);
      assert.equal(await tested.locator('[data-action="menu"]').getAttribute("aria-label"), c.menuLabel);
      assert.equal(await tested.text("footer strong"), c.footer);
      await tested.locator('[data-action="menu"]').click();
      assert.equal(await tested.text('.main-menu [data-link="/privacy"]'), c.menuPrivacy);
      await tested.page.keyboard.press("Escape");

      await tested.locator('input[name="email"]').fill("ada@example.org");
      await tested.locator('input[name="password"]').fill("secret");
      await tested.locator("#login-form .primary").click();
      assert.equal(await tested.text("#login-error"), `${c.failed} Account locked.`);

      // The same lookups with a user signed in.
      await tested.respond("auth_login", { value: { publicId: "P-1", vpnId: 1 } });
      await tested.respond("auth_locations", { value: { completed: true, vpns: [] } });
      await tested.locator('input[name="password"]').fill("secret");
      await tested.locator("#login-form .primary").click();
      await tested.locator('[data-action="menu"]').click();
      await tested.locator('.main-menu [data-page="login"]').click();
      assert.equal(await tested.text(".login-title h1"), c.signedInHeading);
    });
  }

  test("English: the subscription screen's legal link reads Privacy Policy", async () => {
    const tested = await open({ responses: signedIn() });
    await tested.locator('.tabs [data-page="pro"]').click();
    assert.equal(await tested.text('.legal-links [data-link="/privacy"]'), "Privacy Policy");
  });

  test("German: a phrase missing from the table still shows in German", async () => {
    const removed = (await loadTables()).razOzorDesktopTexts.de;
    const keep = JSON.stringify(NOT_THROUGH_TXT);
    // Only phrases that have a German argument in the script are removed.
    const tables = `for (const key of Object.keys(window.razOzorDesktopTexts.de)) if (!${keep}.includes(key)) delete window.razOzorDesktopTexts.de[key];`;
    assert.ok(Object.keys(removed).length > NOT_THROUGH_TXT.length);

    const screens = async (tested) => {
      const texts = [];
      texts.push(await tested.page.locator("body").innerText());
      await tested.locator(".provider.google").click();
      texts.push(await tested.page.locator("body").innerText());
      await tested.settle("auth_browser_login", { value: { publicId: "P-1", vpnId: 1 } });
      await tested.tick();
      texts.push(await tested.page.locator("body").innerText());
      texts.push(await tested.page.$$eval("[title], [aria-label]", (elements) => elements.map((e) => `${e.title}|${e.getAttribute("aria-label")}`).join()));
      await tested.locator(".connect-control").click();
      texts.push(await tested.page.locator("body").innerText());
      await tested.settle("vpn_disconnect", { value: { connected: false, ipv4: false, ipv6: false, location_id: null, protocol: null } });
      await tested.locator('.tabs [data-page="pro"]').click();
      texts.push(await tested.page.locator("body").innerText());
      return texts;
    };
    const responses = {
      auth_browser_login: { hold: true },
      auth_locations: { value: { completed: true, vpns: [{ id: 1, groupId: 1, name: "Berlin", city: "Berlin" }, { id: 2, groupId: 1 }] } },
      vpn_status: { value: CONNECTED_IKEV2 },
      vpn_disconnect: { hold: true },
    };
    const full = await open({ responses, storage: { razOzorLanguage: "de" } });
    const reduced = await open({ responses, storage: { razOzorLanguage: "de" }, tables });
    const [expected, actual] = [await screens(full), await screens(reduced)];
    assert.match(expected[2], /Verbindung auswählen/);
    assert.deepEqual(actual, expected);
  });

  test("Russian: a phrase missing from the table shows in English", async () => {
    const tables = `delete window.razOzorDesktopTexts.ru["Select connection"];`;
    const tested = await open({ responses: signedIn(), storage: { razOzorLanguage: "ru" }, tables });
    assert.equal(await tested.text(".section-heading h1"), "Select connection");
    assert.equal(await tested.text(".protocol-heading strong"), "Выберите протокол VPN");
  });

  test("a back-end message that is not a phrase of the table is shown as sent in every language", async () => {
    for (const language of ["de", "ar", "ru"]) {
      const tested = await open({
        responses: signedIn({ auth_locations: [{ value: { completed: true, vpns: [] } }, { error: apiError("toString") }] }),
        storage: { razOzorLanguage: language },
      });
      await tested.locator('[data-action="refresh"]').click();
      assert.equal(await tested.text("main > .error"), "toString", language);
    }
  });

  test("a server text equal to a phrase of the table is translated like the page's own words", async () => {
    const vpns = [{ id: 2, groupId: 1, name: "constructor", city: "Default" }];
    const tested = await open({ responses: signedIn({ auth_locations: { value: { completed: true, vpns } } }), storage: { razOzorLanguage: "de" } });
    assert.equal(await tested.text(".server strong"), "constructor");
    assert.equal(await tested.text(".server p"), "Standard");
  });
});

describe("choosing a language", () => {
  test("redraws at once, is stored and still chosen after a restart", async () => {
    const tested = await open({ responses: signedIn() });
    await tested.locator('[data-action="languages"]').click();
    const menu = tested.locator(".language-menu");
    assert.deepEqual(await menu.locator("button").allTextContents(), [
      "English", "Deutsch", "中文", "Русский", "Bosanski", "Español", "Italiano", "Türkçe", "Kurdî (Kurmancî)", "العربية", "فارسی",
    ]);
    assert.equal(await menu.getAttribute("aria-label"), "Language");
    assert.equal(await menu.locator('[aria-current="true"]').getAttribute("data-language"), "en");

    await menu.locator('[data-language="de"]').click();
    assert.equal(await tested.storage("razOzorLanguage"), "de");
    assert.equal(await tested.locator(".popover").count(), 0);
    assert.equal(await tested.page.getAttribute("html", "lang"), "de");
    assert.equal(await tested.text(".section-heading h1"), "Verbindung auswählen");
    assert.equal(await tested.text(".eyebrow"), "VPN-SERVER");
    assert.equal(await tested.text(".account-strip strong"), "RAZOzor-Konto");
    assert.equal(await tested.text("footer p"), "Sicher. Geschützt. Anonym.");

    await tested.reload();
    assert.equal(await tested.text(".section-heading h1"), "Verbindung auswählen");
    await tested.locator('[data-action="languages"]').click();
    assert.equal(await tested.locator('.language-menu [aria-current="true"]').getAttribute("data-language"), "de");
    assert.equal(await tested.locator(".language-menu").getAttribute("aria-label"), "Sprache");
  });

  test("the privacy link under the form follows the language", async () => {
    for (const [language, link] of [["en", "/privacy"], ["de", "/de/privacy"], ["fa", "/fa/privacy"]]) {
      const tested = await open({ storage: { razOzorLanguage: language } });
      assert.equal(await tested.locator(".read-privacy button").getAttribute("data-link"), link, language);
    }
  });

  for (const c of [
    { language: "fa", dir: "rtl" },
    { language: "ar", dir: "rtl" },
    { language: "ru", dir: "ltr" },
  ]) {
    test(`direction in ${c.language}; the header keeps its order and the language menu its end`, async () => {
      const tested = await open({ responses: signedIn(), storage: { razOzorLanguage: c.language } });
      assert.equal(await tested.page.getAttribute("html", "dir"), c.dir);
      assert.equal(await tested.page.getAttribute("html", "lang"), c.language);
      const header = await tested.page.$$eval(".topbar > *", (parts) => parts.map((part) => Math.round(part.getBoundingClientRect().left)));
      assert.ok(header[0] < header[1] && header[1] < header[2], `header order ${header}`);

      await tested.locator('[data-action="languages"]').click();
      const directions = await tested.page.$$eval(".language-menu button", (buttons) =>
        Object.fromEntries(buttons.map((button) => [button.dataset.language, button.getAttribute("dir")])),
      );
      assert.deepEqual(directions, { en: "auto", de: "auto", zh: "auto", ru: "auto", bs: "auto", es: "auto", it: "auto", tr: "auto", ku: "auto", ar: "rtl", fa: "rtl" });
      const [menu, globe, viewport] = await tested.page.evaluate(() => [
        document.querySelector(".language-menu").getBoundingClientRect().right,
        document.querySelector(".globe").getBoundingClientRect().right,
        window.innerWidth,
      ]);
      assert.ok(Math.abs(menu - globe) < 1 && globe > viewport / 2, `menu ends at ${menu}, globe at ${globe}`);

      // Cards mirror: the "Default" marker sits at the end of the reading direction.
      const [card, marker] = await tested.page.evaluate(() => [
        document.querySelector('[data-server="1"]').getBoundingClientRect(),
        document.querySelector('[data-server="1"] .standard').getBoundingClientRect(),
      ].map((rect) => ({ left: rect.left, right: rect.right })));
      const atEnd = c.dir === "rtl" ? marker.left - card.left < card.right - marker.right : card.right - marker.right < marker.left - card.left;
      assert.ok(atEnd, JSON.stringify({ card, marker }));
    });
  }
});
