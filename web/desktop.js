// The desktop page: one state record, redrawn whole by render() after every change. The page
// reaches the back end only through window.__HOST_BRIDGE__.core.invoke(command, args).
(function () {
  "use strict";

  // Must equal the build's KIVO_WEB_ORIGIN: open_external opens nothing outside it.
  const WEB_ORIGIN = "https://vpn-kivo.example";
  const WEB_HOST = new URL(WEB_ORIGIN).hostname;
  const POLL_INTERVAL_MS = 3000;
  const LANGUAGE_KEY = "razOzorLanguage";
  const PROTOCOL_KEY = "razOzorProtocol";
  const PROTOCOLS = ["auto", "ikev2", "wireguard"];
  const RIGHT_TO_LEFT = ["ar", "fa"];
  const LANGUAGES = [
    ["en", "English"],
    ["de", "Deutsch"],
    ["zh", "中文"],
    ["ru", "Русский"],
    ["bs", "Bosanski"],
    ["es", "Español"],
    ["it", "Italiano"],
    ["tr", "Türkçe"],
    ["ku", "Kurdî (Kurmancî)"],
    ["ar", "العربية"],
    ["fa", "فارسی"],
  ];
  const PROVIDERS = [
    ["google", "Google"],
    ["amazon", "Amazon"],
    ["apple", "Apple"],
  ];

  // ---- small helpers --------------------------------------------------------------------------

  const hasOwn = Object.prototype.hasOwnProperty;

  // Tables and back-end records are read through own properties only, so a phrase, server or
  // message called "constructor" or "toString" never picks up something from Object.prototype.
  function own(object, key) {
    return object !== null && typeof object === "object" && hasOwn.call(object, key) ? object[key] : undefined;
  }

  function present(value) {
    return value !== undefined && value !== null && value !== "";
  }

  function readStorage(key) {
    try {
      return window.localStorage.getItem(key);
    } catch (ignored) {
      return null;
    }
  }

  function writeStorage(key, value) {
    try {
      window.localStorage.setItem(key, value);
    } catch (ignored) {
      // Storage switched off: the choice holds until the page is closed.
    }
  }

  const ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  function esc(value) {
    return value === undefined || value === null ? "" : String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
  }

  function root() {
    return document.getElementById("desktop-app");
  }

  function hasBridge() {
    const host = window.__HOST_BRIDGE__;
    return Boolean(host && host.core);
  }

  function invoke(command, args) {
    try {
      return Promise.resolve(window.__HOST_BRIDGE__.core.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // ---- translations -----------------------------------------------------------------------------

  function lang() {
    return readStorage(LANGUAGE_KEY) || "en";
  }

  function isRightToLeft(code) {
    return RIGHT_TO_LEFT.includes(code);
  }

  function desktopText(en) {
    const entry = own(own(window.razOzorDesktopTexts, lang()), en);
    return typeof entry === "string" ? entry : "";
  }

  function loginCopy() {
    const texts = window.razOzorLoginTexts;
    const copy = own(texts, lang());
    if (copy !== null && typeof copy === "object") {
      return copy;
    }
    return own(texts, "en") || {};
  }

  function txt(en, de) {
    return desktopText(en) || (lang() === "de" ? de : en);
  }

  function tr(key, fallback) {
    const entry = desktopText(fallback);
    if (entry) {
      return entry;
    }
    let node = own(window.razOzorTranslations, lang());
    for (const part of key.split(".")) {
      node = own(node, part);
    }
    return typeof node === "string" && node !== "" ? node : fallback;
  }

  // ---- state --------------------------------------------------------------------------------------

  function storedProtocol() {
    const value = readStorage(PROTOCOL_KEY);
    return PROTOCOLS.includes(value) ? value : "auto";
  }

  const state = {
    user: null,
    locations: [],
    offers: [],
    payment: null,
    product: null,
    page: "login",
    loginEmail: "",
    loginDiagnostic: null,
    menu: null,
    busy: false,
    browserBusy: false,
    error: "",
    loading: true,
    protocol: storedProtocol(),
    selected: null,
    // Key order of the back end's status record: the poll compares serialised texts.
    vpn: { connected: false, ipv4: false, ipv6: false, location_id: null, protocol: null },
    vpnBusy: false,
  };

  let polling = false;
  // Bumped when a connect, disconnect or sign-out starts and when its result is stored. A status
  // answer requested in another epoch is stale: taking it could undo the newer result and even
  // report a false loss of the VPN.
  let vpnEpoch = 0;

  function isConnected(status) {
    return Boolean(status && status.connected);
  }

  function defaultServer(user) {
    return own(user, "vpnId") || 1;
  }

  function selected() {
    const locations = state.locations;
    const byText = (value) =>
      present(value) ? locations.find((location) => String(own(location, "id")) === String(value)) : undefined;
    return (
      byText(state.selected) ||
      byText(own(state.user, "vpnId")) ||
      locations.find((location) => Number(own(location, "id")) === 1) ||
      locations[0] ||
      null
    );
  }

  function hasWireGuard(location) {
    const key = own(own(location, "wireguardServer"), "serverKey");
    return present(key);
  }

  // ---- templates ------------------------------------------------------------------------------------

  function flag(location) {
    let code = own(location, "countryCode");
    if (!present(code)) {
      code = own(location, "country_code");
    }
    code = String(present(code) ? code : "").toLowerCase();
    if (/^[a-z]{2}$/.test(code)) {
      return `<span class="flag" aria-hidden="true" style="background-image:url(${code}.svg)"></span>`;
    }
    return "🌐";
  }

  function disabledIf(condition) {
    return condition ? " disabled" : "";
  }

  function pressed(condition) {
    return ` aria-pressed="${condition ? "true" : "false"}"`;
  }

  function header() {
    const signedIn = Boolean(state.user);
    const current = lang();
    const languageLabel = esc(loginCopy().language);
    let mainMenu = "";
    if (state.menu === "main") {
      mainMenu =
        `<nav class="popover main-menu" aria-label="${esc(txt("Menu", "Menü"))}">` +
        `<button type="button" data-page="login">${esc(tr("login", "Login"))}</button>` +
        (signedIn ? `<button type="button" data-action="logout">${esc(tr("logout", "Logout"))}</button>` : "") +
        `<button type="button" data-link="/logging-policy">${esc(tr("logging_privacy", "Logging Policy"))}</button>` +
        `<button type="button" data-link="/privacy">${esc(tr("privacy", "Privacy Policy"))}</button>` +
        `<button type="button" data-link="/terms-and-conditions">${esc(tr("terms", "Terms of Use"))}</button>` +
        `</nav>`;
    }
    let languageMenu = "";
    if (state.menu === "languages") {
      languageMenu =
        `<nav class="popover language-menu" aria-label="${languageLabel}">` +
        LANGUAGES.map(
          ([code, name]) =>
            `<button type="button" data-language="${code}" lang="${code}"` +
            `${code === current ? ' aria-current="true"' : ""} dir="${isRightToLeft(code) ? "rtl" : "auto"}">${name}</button>`,
        ).join("") +
        `</nav>`;
    }
    return (
      `<header class="topbar">` +
      `<div class="menu-anchor"><button type="button" class="icon-button hamburger" data-action="menu"` +
      ` aria-label="${esc(txt("Menu", "Menü"))}" aria-haspopup="true" aria-expanded="${state.menu === "main"}">☰</button>${mainMenu}</div>` +
      `<div class="brand"><img src="assets/icon.png" alt=""><span>VPN Kivo</span></div>` +
      `<div class="menu-anchor"><button type="button" class="icon-button globe" data-action="languages"` +
      ` aria-label="${languageLabel}" aria-haspopup="true" aria-expanded="${state.menu === "languages"}">🌐</button>${languageMenu}</div>` +
      `</header>`
    );
  }

  function footer() {
    return (
      `<footer><div class="privacy-emblem" aria-hidden="true">🛡️</div>` +
      `<div><strong>Your Privacy Matters</strong><p>Safe. Secure. <b>Anonymous.</b></p></div></footer>`
    );
  }

  function login() {
    const c = loginCopy();
    const signedIn = Boolean(state.user);
    const signingIn = state.busy || state.browserBusy;
    const heading = signedIn ? tr("account.u_are_already_logged_with", "You are already signed in") : c.heading;
    const code = lang();
    const privacyPath = code === "en" ? "/privacy" : `/${code}/privacy`;

    const providers = PROVIDERS.map(([id, name]) => {
      const label = `${esc(c.provider)} ${name}`;
      return (
        `<button type="button" class="provider ${id}" data-provider="${id}" title="${label}"${disabledIf(signingIn)}>` +
        `<img src="assets/providers/${id}.svg" alt=""><span>${label}</span></button>`
      );
    }).join("");

    let errorBlock = "";
    if (state.error) {
      errorBlock = `<div id="login-error" class="error login-error" role="alert" aria-live="assertive" tabindex="-1">${esc(state.error)}</div>`;
      if (state.loginDiagnostic !== null) {
        errorBlock +=
          `<details class="login-diagnostics"><summary>${esc(txt("Support details", "Details für den Support"))}</summary>` +
          `<pre>${esc(JSON.stringify(state.loginDiagnostic, null, 2))}</pre></details>`;
      }
    }

    return (
      `<section class="surface login-card">` +
      `<div class="login-title"><span class="lock" aria-hidden="true">🔒</span><div><h1>${esc(heading)}</h1>` +
      (signedIn ? `<button type="button" class="continue" data-page="vpn">${esc(tr("continue", "Continue"))} →</button>` : "") +
      `</div></div>` +
      `<div class="providers">${providers}</div>` +
      `<p class="provider-note" role="status" aria-live="polite" data-announce>${esc(
        state.browserBusy
          ? txt("Complete sign-in and confirm your account in the browser.", "Melde dich im Browser an und bestätige dein Konto.")
          : txt("Secure browser sign-in returns you to this app.", "Die sichere Browser-Anmeldung führt dich zurück in diese App."),
      )}</p>` +
      (state.browserBusy
        ? `<button type="button" class="text-button" data-action="cancel-browser">${esc(txt("Cancel sign-in", "Anmeldung abbrechen"))}</button>`
        : "") +
      `<div class="divider"><span></span><small>${esc(tr("account.or", "or"))}</small><span></span></div>` +
      `<form id="login-form" novalidate${state.busy ? ' aria-busy="true"' : ""}>` +
      `<label class="input-box"><span class="input-icon" aria-hidden="true">✉️</span>` +
      `<input type="email" name="email" autocomplete="username" required value="${esc(state.loginEmail)}"` +
      ` placeholder="${esc(c.email)}" aria-label="${esc(c.email)}"></label>` +
      `<label class="input-box"><span class="input-icon" aria-hidden="true">🔒</span>` +
      `<input type="password" name="password" autocomplete="current-password" required` +
      ` placeholder="${esc(c.password)}" aria-label="${esc(c.password)}">` +
      `<button type="button" class="eye" data-action="password" aria-label="${esc(txt("Show password", "Passwort anzeigen"))}" aria-pressed="false">👁</button></label>` +
      `<div class="read-privacy"><button type="button" data-link="${esc(privacyPath)}">${esc(c.privacy)}</button></div>` +
      errorBlock +
      `<button type="submit" class="primary"${disabledIf(signingIn)}>${state.busy ? "…" : esc(c.login)}</button>` +
      `</form></section>` +
      `<button type="button" class="surface info-card" data-link="/register">` +
      `<span class="info-icon" aria-hidden="true">👤</span>` +
      `<span class="info-body"><h2>${esc(c.register)}</h2><p>${esc(c.registration)}</p><span class="info-host">${esc(WEB_HOST)}</span></span>` +
      `<span class="arrow" aria-hidden="true">›</span></button>` +
      `<button type="button" class="surface info-card" data-link="/forgot-password">` +
      `<span class="info-icon" aria-hidden="true">🔐</span>` +
      `<span class="info-body"><h2>${esc(c.forgot)}</h2><p>${esc(c.reset)}</p></span>` +
      `<span class="arrow" aria-hidden="true">›</span></button>`
    );
  }

  function protocolButton(id, icon, name, description, server, connected) {
    const chosen = state.protocol === id;
    const disabled = connected || state.vpnBusy || (id === "wireguard" && !hasWireGuard(server));
    // Name and description are the page's own texts and go in unescaped.
    return (
      `<button type="button" class="protocol${chosen ? " selected" : ""}" data-protocol="${id}"${pressed(chosen)}${disabledIf(disabled)}>` +
      `<span class="protocol-icon" aria-hidden="true">${icon}</span>` +
      `<span><strong>${name}</strong><small>${description}</small></span></button>`
    );
  }

  function serverButton(location, server, connected) {
    const id = own(location, "id");
    const chosen = server !== null && id === own(server, "id");
    const name = own(location, "name");
    const city = own(location, "city");
    const pending = esc(txt("Tunnel test pending", "Tunneltest ausstehend"));
    return (
      `<button type="button" class="server${chosen ? " selected" : ""}" data-server="${esc(id)}"${pressed(chosen)}${disabledIf(connected || state.vpnBusy)}>` +
      flag(location) +
      `<div><strong>${present(name) ? esc(name) : esc(txt("VPN server", "VPN-Server"))}</strong>` +
      (present(city) ? `<p>${esc(city)}</p>` : "") +
      `<small>${esc(hasWireGuard(location) ? txt("WireGuard configuration available", "WireGuard-Konfiguration verfügbar") : txt("IKEv2 (IPsec)", "IKEv2 (IPsec)"))}</small>` +
      `<div class="ip-badges"><span title="${pending}">IPv4</span><span title="${pending}">IPv6</span></div></div>` +
      (Number(id) === 1 ? `<b class="standard">${esc(tr("default", "Default"))}</b>` : "") +
      `</button>`
    );
  }

  function vpn() {
    const server = selected();
    const status = state.vpn;
    const connected = isConnected(status);
    const busy = state.vpnBusy;

    let label;
    if (busy) {
      label = connected
        ? txt("Disconnecting, please wait…", "Verbindung wird getrennt, bitte warten…")
        : txt("Connecting, please wait…", "Verbindung wird aufgebaut, bitte warten…");
    } else {
      label = connected ? txt("Disconnect", "Trennen") : tr("connect", "Connect");
    }
    let statusLine;
    if (connected) {
      const via =
        own(status, "protocol") === "wireguard"
          ? txt("Connected via WireGuard", "Über WireGuard verbunden")
          : txt("Connected via IKEv2", "Über IKEv2 verbunden");
      statusLine = `${esc(via)} · IPv4 ${status.ipv4 ? "✓" : "—"} · IPv6 ${status.ipv6 ? "✓" : "—"}`;
    } else {
      statusLine = esc(tr("ready_to_connect", "Ready to connect"));
    }
    const serverName = server !== null && present(own(server, "name")) ? esc(server.name) : esc(txt("Select a server", "Server auswählen"));
    const publicId = own(state.user, "publicId");

    const connectCard =
      `<section class="surface connect-card${connected ? " is-connected" : ""}${busy ? " is-connecting" : ""}" aria-busy="${busy}">` +
      `<button type="button" class="connect-control" data-action="connect"${disabledIf(busy)}>` +
      `<span class="bolt" aria-hidden="true">⚡</span><strong data-announce>${esc(label)}</strong></button>` +
      `<p class="connect-status" data-announce>${statusLine}</p>` +
      `<div class="current-server">${server !== null ? flag(server) : ""} ${serverName}</div>` +
      `</section>`;

    const protocols = [
      ["auto", "✨", txt("Automatic", "Automatisch"), txt("Best available protocol", "Bestes verfügbares Protokoll")],
      ["ikev2", "🛡️", "IKEv2 (IPsec)", txt("Stable and secure", "Stabil und sicher")],
      ["wireguard", "⚡", "WireGuard", txt("Fast and modern", "Schnell und modern")],
    ]
      .map(([id, icon, name, description]) => protocolButton(id, icon, name, description, server, connected))
      .join("");

    let servers;
    if (state.locations.length > 0) {
      servers = `<div class="servers">${state.locations.map((location) => serverButton(location, server, connected)).join("")}</div>`;
    } else {
      servers =
        `<div class="servers empty"><p>${esc(txt("No server locations have been loaded.", "Keine Standorte geladen."))}</p>` +
        `<button type="button" class="text-button" data-action="refresh">${esc(txt("Try again", "Erneut versuchen"))}</button></div>`;
    }

    const serverPanel =
      `<section class="surface server-panel">` +
      `<div class="section-heading"><div><span class="eyebrow">VPN SERVER</span><h1>${esc(txt("Select connection", "Verbindung auswählen"))}</h1></div>` +
      (server !== null ? `<span class="default-badge">${esc(tr("default", "Default"))}: ${esc(own(server, "name"))}</span>` : "") +
      `</div>` +
      `<div class="account-strip"><strong>RAZOzor account</strong><span>${esc(txt("Public ID:", "Öffentliche ID:"))} ${esc(present(publicId) ? publicId : "—")}</span></div>` +
      `<div class="protocol-heading"><strong>${esc(txt("Select VPN protocol", "VPN-Protokoll auswählen"))}</strong>` +
      `<span>${esc(txt("Your selection is saved as the default.", "Deine Auswahl wird als Standard gespeichert."))}</span></div>` +
      `<div class="protocols">${protocols}</div>` +
      `<p class="connection-note">${esc(
        txt(
          "Automatic uses IKEv2. If Internet access fails, the VPN is disconnected automatically.",
          "Automatisch verwendet IKEv2. Bei Internetausfall wird das VPN automatisch getrennt.",
        ),
      )}</p>` +
      servers +
      `</section>`;

    return connectCard + serverPanel;
  }

  function products() {
    const product = state.product;
    if (Array.isArray(product)) {
      return product;
    }
    return product === undefined || product === null ? [] : [product];
  }

  function pro() {
    const publicId = own(state.user, "publicId");
    const plan = (name, popular) =>
      `<button type="button" class="surface plan-card${popular ? " popular" : ""}" data-link="/pricing">` +
      `<span class="plan-icon" aria-hidden="true">💳</span><strong>${esc(name)}</strong>` +
      `<span class="cart" aria-hidden="true">🛒</span><small>${esc(txt("View current price", "Aktuellen Preis ansehen"))}</small></button>`;
    const benefit = (icon, text) => `<div class="benefit"><span aria-hidden="true">${icon}</span><strong>${esc(text)}</strong></div>`;

    let summary = "";
    const list = products();
    if (list.length > 0) {
      const names = list
        .map((product) => {
          const name = own(product, "name");
          return present(name) ? name : own(product, "title");
        })
        .filter(present)
        .map(esc);
      summary = `<div class="product-summary">${names.join(" · ")}</div>`;
    }

    return (
      `<section class="surface subscription">` +
      `<div class="pro-brand"><img src="assets/icon.png" alt="VPN Kivo"><span>VPN Kivo <b>PRO</b></span></div>` +
      `<span class="eyebrow">${esc(txt("SUBSCRIPTION STATUS", "ABO-STATUS"))}</span>` +
      `<h1>${esc(txt("Manage your VPN access", "Deinen VPN-Zugang verwalten"))}</h1>` +
      `<p>${esc(
        txt(
          "View your current subscription and payment options on the VPN Kivo website.",
          "Dein aktuelles Abo und die Zahlungsarten findest du auf der VPN-Kivo-Webseite.",
        ),
      )}</p>` +
      `<div class="account-strip"><span>Public ID</span><strong>${esc(present(publicId) ? publicId : "—")}</strong></div>` +
      `<button type="button" class="primary" data-link="/customer/my-dashboard">${esc(txt("Manage subscription", "Abo verwalten"))}</button>` +
      `</section>` +
      `<section class="payment-choices" aria-label="${esc(txt("Payment options", "Zahlungsarten"))}">` +
      `<button type="button" class="surface payment-card" data-link="/pricing"><span class="payment-icon" aria-hidden="true">💳</span>` +
      `<h2>${esc(txt("Pay by card", "Mit Karte bezahlen"))}</h2>` +
      `<p>${esc(txt("Choose a plan and pay securely online by credit or debit card.", "Wähle ein Abo und bezahle sicher online mit Kredit- oder Debitkarte."))}</p>` +
      `<strong>${esc(txt("Choose a plan", "Abo auswählen"))} →</strong></button>` +
      `<button type="button" class="surface payment-card alternative" data-link="/payment-options"><span class="payment-icon bitcoin" aria-hidden="true">₿</span>` +
      `<h2>${esc(txt("Other payment options", "Weitere Zahlungsarten"))}</h2>` +
      `<p>${esc(txt("Bitcoin, USDT and the payment options currently listed on our website.", "Bitcoin, USDT und die aktuell auf unserer Webseite aufgeführten Zahlungsarten."))}</p>` +
      `<strong>${esc(txt("View payment options", "Zahlungsarten ansehen"))} →</strong></button>` +
      `</section>` +
      `<div class="plans">${plan(txt("Monthly", "Monatlich"), false)}${plan(txt("6 months", "6 Monate"), false)}${plan(txt("Yearly", "Jährlich"), true)}</div>` +
      summary +
      `<section class="surface benefits"><h2>RAZOzor benefits</h2><div class="benefit-list">` +
      benefit("🔒", txt("Secure website checkout", "Sichere Zahlung auf der Webseite")) +
      benefit("💳", txt("Choose your payment method", "Zahlungsart auswählen")) +
      benefit("🛡️", txt("Secure VPN connection", "Sichere VPN-Verbindung")) +
      benefit("⚡", txt("High-speed network", "Schnelles Netzwerk")) +
      `</div></section>` +
      `<button type="button" class="refresh" data-action="refresh">${esc(txt("Refresh subscription", "Abo aktualisieren"))}</button>` +
      `<div class="legal-links"><button type="button" data-link="/privacy">Privacy Policy</button>` +
      `<button type="button" data-link="/terms-and-conditions">Terms of Use</button></div>`
    );
  }

  function localize() {
    const table = own(window.razOzorDesktopTexts, lang());
    const walker = document.createTreeWalker(root(), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      const text = node.nodeValue.trim();
      const entry = text ? own(table, text) : undefined;
      if (typeof entry === "string" && entry !== "") {
        node.nodeValue = node.nodeValue.replace(text, () => entry);
      }
    }
  }

  // ---- keeping focus and announcing across redraws ------------------------------------------------
  // Every redraw replaces every element. Keyboard users would lose their place on each one, and
  // live regions that are replaced are not announced, so both are carried over here.

  const FOCUS_ATTRIBUTES = ["data-action", "data-page", "data-provider", "data-link", "data-language", "data-protocol", "data-server"];
  let focusWanted = null;
  let redrawing = false;
  let announcer = null;
  let lastAnnouncement = null;
  let lastScreen = null;

  function describeFocus(element) {
    const app = root();
    if (!(element instanceof Element) || !app.contains(element)) {
      return null;
    }
    const scope = element.closest("header, main, footer");
    let selector = null;
    if (element.id) {
      selector = `#${CSS.escape(element.id)}`;
    } else if (element.name && element.form) {
      selector = `#${CSS.escape(element.form.id)} [name="${CSS.escape(element.name)}"]`;
    } else {
      const name = FOCUS_ATTRIBUTES.find((attribute) => element.hasAttribute(attribute));
      if (name) {
        selector = `${scope ? scope.localName + " " : ""}${element.localName}[${name}="${CSS.escape(element.getAttribute(name))}"]`;
      }
    }
    if (selector === null) {
      return null;
    }
    const index = Array.prototype.indexOf.call(app.querySelectorAll(selector), element);
    const anchor = element.closest(".popover") ? element.closest(".menu-anchor") : null;
    const fallback = anchor ? anchor.querySelector(".icon-button") : null;
    return { selector, index, fallback: fallback ? describeFocus(fallback) : null };
  }

  function findFocus(wanted) {
    const matches = root().querySelectorAll(wanted.selector);
    return matches[wanted.index] || matches[0] || null;
  }

  function restoreFocus() {
    if (focusWanted === null) {
      return;
    }
    const target = findFocus(focusWanted) || (focusWanted.fallback ? findFocus(focusWanted.fallback) : null);
    if (target === null || document.activeElement === target) {
      return;
    }
    // A control that is disabled for now (the connect button while it works) gets focus back
    // once a later redraw enables it again.
    if (!target.disabled) {
      target.focus({ preventScroll: true });
    }
  }

  function announce() {
    const screen = root().querySelector("[data-screen]");
    const screenName = screen ? screen.getAttribute("data-screen") : "";
    const text = Array.from(root().querySelectorAll("[data-announce]"), (element) => element.textContent.trim())
      .filter(Boolean)
      .join(". ");
    // A new screen is announced by its own headings; only changes within a screen are spoken.
    if (announcer !== null && screenName === lastScreen && text !== lastAnnouncement) {
      announcer.textContent = text;
    }
    lastScreen = screenName;
    lastAnnouncement = text;
  }

  // ---- render -----------------------------------------------------------------------------------------

  function render() {
    const code = lang();
    document.documentElement.setAttribute("lang", code);
    document.documentElement.setAttribute("dir", isRightToLeft(code) ? "rtl" : "ltr");

    let main = "";
    if (state.user && state.page !== "login") {
      const tab = (page, text) =>
        `<button type="button" data-page="${page}"${state.page === page ? ' class="active" aria-current="page"' : ""}>${text}</button>`;
      main += `<nav class="tabs" aria-label="VPN">${tab("vpn", "VPN")}${tab("pro", "PRO")}</nav>`;
    }
    if (state.error && (state.page !== "login" || state.loading)) {
      main += `<div class="error" role="alert">${esc(state.error)}</div>`;
    }
    if (state.loading) {
      main += `<div class="surface loading" role="status">${esc(txt("Loading your account…", "Konto wird geladen…"))}</div>`;
    } else {
      const screen = state.page === "login" ? login() : state.page === "pro" ? pro() : vpn();
      main += `<div data-screen="${esc(state.page)}">${screen}</div>`;
    }

    redrawing = true;
    try {
      root().innerHTML = header() + `<main>${main}</main>` + footer();
    } finally {
      redrawing = false;
    }
    localize();
    restoreFocus();
    announce();
  }

  // ---- errors ------------------------------------------------------------------------------------------

  function errorText(error) {
    const message = error !== null && typeof error === "object" ? error.message : undefined;
    const lines = [];
    if (present(message)) {
      lines.push(desktopText(String(message)) || String(message));
    } else {
      lines.push(String(error));
    }
    const fields = own(error, "errors");
    if (fields !== null && typeof fields === "object") {
      for (const key of Object.keys(fields)) {
        const list = fields[key];
        if (Array.isArray(list)) {
          for (const text of list) {
            lines.push(text === undefined || text === null ? "" : String(text));
          }
        }
      }
    }
    return lines.filter((line, index) => line !== "" && lines.indexOf(line) === index).join("\n");
  }

  function fail(error) {
    if (own(error, "status") === 401) {
      state.user = null;
      state.locations = [];
      state.page = "login";
    }
    state.error = errorText(error);
  }

  function isWrongCredentials(error, text) {
    const status = own(error, "status");
    return status === 401 || (status === 200 && /password|credentials|0x1|do not match|does not match/i.test(text));
  }

  // ---- commands -------------------------------------------------------------------------------------------

  async function loadLocations() {
    const payload = await invoke("auth_locations");
    const entries = own(payload, "vpns");
    const list = Array.isArray(entries) ? entries : [];
    const isOffer = (entry) => Number(own(entry, "groupId")) === 3;
    state.offers = list.filter(isOffer);
    state.locations = list.filter((entry) => !isOffer(entry));
    const payment = own(payload, "payment");
    const product = own(payload, "product");
    state.payment = payment === undefined ? null : payment;
    state.product = product === undefined ? null : product;
  }

  async function external(path) {
    try {
      await invoke("open_external", { url: WEB_ORIGIN + path });
    } catch (ignored) {
      state.error = txt("Could not open your browser.", "Der Browser konnte nicht geöffnet werden.");
      render();
    }
  }

  function revealLoginError(focus) {
    const element = document.getElementById("login-error");
    if (element === null) {
      return;
    }
    element.scrollIntoView({ block: "nearest", inline: "nearest" });
    if (focus) {
      element.focus({ preventScroll: true });
    }
  }

  async function start() {
    render();
    if (!hasBridge()) {
      state.error = txt("Design preview. Native sign-in requires the Ubuntu app.", "Designvorschau. Für die Anmeldung bitte die Ubuntu-App verwenden.");
    } else {
      try {
        const user = await invoke("auth_restore");
        if (user) {
          state.user = user;
          state.page = "vpn";
          state.selected = defaultServer(user);
          try {
            await loadLocations();
          } catch (error) {
            fail(error);
          }
        }
      } catch (error) {
        fail(error);
      }
    }
    state.loading = false;
    render();
  }

  async function submitLogin(event) {
    const form = event.target;
    if (!(form instanceof HTMLFormElement) || form.id !== "login-form") {
      return;
    }
    event.preventDefault();
    if (state.busy || state.browserBusy) {
      return;
    }
    const emailField = form.elements.namedItem("email");
    const passwordField = form.elements.namedItem("password");
    const email = emailField ? emailField.value : "";
    const emailValid = emailField ? emailField.validity.valid : false;
    let password = passwordField ? passwordField.value : "";
    if (passwordField) {
      passwordField.value = "";
    }
    state.loginEmail = email;
    state.loginDiagnostic = null;

    if (email.trim() === "" || !emailValid || password === "") {
      password = "";
      state.error = txt("Enter a valid email address and your password.", "Bitte gib eine gültige E-Mail-Adresse und dein Passwort ein.");
      render();
      revealLoginError(true);
      return;
    }

    state.busy = true;
    state.error = "";
    render();
    try {
      const user = await invoke("auth_login", { email, password });
      password = "";
      state.user = user;
      state.page = "vpn";
      state.selected = defaultServer(user);
      render();
      try {
        await loadLocations();
      } catch (error) {
        fail(error);
      }
    } catch (error) {
      password = "";
      fail(error);
      try {
        state.loginDiagnostic = await invoke("auth_login_diagnostics");
      } catch (ignored) {
        // The diagnostics only explain a failure; without them the failure still shows.
      }
      const text = errorText(error);
      state.error = isWrongCredentials(error, text)
        ? txt("Email or password is incorrect. Please try again.", "E-Mail oder Passwort ist falsch. Bitte versuche es erneut.")
        : `${txt("Sign-in failed.", "Anmeldung fehlgeschlagen.")} ${text}`;
    }
    state.busy = false;
    render();
    revealLoginError(true);
  }

  async function browserSignIn(provider) {
    if (state.browserBusy || state.busy) {
      return;
    }
    if (isConnected(state.vpn)) {
      state.error = txt("Disconnect the VPN before switching accounts.", "Trenne das VPN, bevor du das Konto wechselst.");
      render();
      return;
    }
    const emailField = document.querySelector('#login-form input[name="email"]');
    if (emailField) {
      state.loginEmail = emailField.value;
    }
    state.loginDiagnostic = null;
    state.error = "";
    state.browserBusy = true;
    render();
    try {
      const user = await invoke("auth_browser_login", { provider });
      if (!present(own(user, "publicId"))) {
        throw new Error("Invalid browser sign-in response.");
      }
      state.user = user;
      state.selected = defaultServer(user);
      state.page = "vpn";
      await loadLocations();
    } catch (error) {
      fail(error);
    }
    state.browserBusy = false;
    render();
    revealLoginError(false);
  }

  async function cancelBrowserSignIn() {
    try {
      await invoke("auth_browser_cancel");
    } catch (error) {
      fail(error);
      render();
    }
  }

  function togglePassword(button) {
    const field = document.querySelector('#login-form input[name="password"]');
    if (field === null) {
      return;
    }
    const show = field.type === "password";
    field.type = show ? "text" : "password";
    button.setAttribute("aria-pressed", String(show));
  }

  async function signOut() {
    vpnEpoch += 1;
    try {
      state.vpn = await invoke("vpn_disconnect");
      vpnEpoch += 1;
      await invoke("auth_logout");
      state.user = null;
      state.locations = [];
      state.page = "login";
      state.menu = null;
      state.error = "";
    } catch (error) {
      fail(error);
    }
  }

  async function connectOrDisconnect() {
    state.vpnBusy = true;
    state.error = "";
    vpnEpoch += 1;
    render();
    try {
      if (isConnected(state.vpn)) {
        state.vpn = await invoke("vpn_disconnect");
      } else {
        const server = selected();
        if (server === null) {
          throw new Error(txt("Select a server", "Server auswählen"));
        }
        state.vpn = await invoke("vpn_connect", { locationId: Number(own(server, "id")), protocol: state.protocol });
      }
    } catch (error) {
      fail(error);
    }
    vpnEpoch += 1;
    state.vpnBusy = false;
  }

  async function refresh() {
    try {
      await loadLocations();
      state.error = "";
    } catch (error) {
      fail(error);
    }
  }

  async function runAction(action) {
    switch (action) {
      case "menu":
        state.menu = state.menu === "main" ? null : "main";
        break;
      case "languages":
        state.menu = state.menu === "languages" ? null : "languages";
        break;
      case "logout":
        if (state.vpnBusy) {
          return;
        }
        await signOut();
        break;
      case "refresh":
        await refresh();
        break;
      case "connect":
        if (state.vpnBusy) {
          return;
        }
        await connectOrDisconnect();
        break;
      default:
        break;
    }
    render();
  }

  function onClick(event) {
    const target = event.target instanceof Element ? event.target : null;
    const button = target ? target.closest("button") : null;
    if (button === null || !root().contains(button) || button.disabled || button.type === "submit") {
      return;
    }
    const data = button.dataset;
    const action = button.getAttribute("data-action");
    if (data.provider !== undefined) {
      browserSignIn(data.provider);
    } else if (action === "cancel-browser") {
      cancelBrowserSignIn();
    } else if (action === "password") {
      togglePassword(button);
    } else if (data.link !== undefined) {
      external(data.link);
    } else if (data.language !== undefined) {
      writeStorage(LANGUAGE_KEY, data.language);
      state.menu = null;
      render();
    } else if (data.protocol !== undefined) {
      state.protocol = data.protocol;
      writeStorage(PROTOCOL_KEY, data.protocol);
      render();
    } else if (data.server !== undefined) {
      state.selected = data.server;
      render();
    } else if (data.page !== undefined) {
      state.page = state.user ? data.page : "login";
      state.error = "";
      state.menu = null;
      render();
    } else if (action !== null) {
      runAction(action);
    }
  }

  async function poll() {
    if (polling || state.vpnBusy || !hasBridge()) {
      return;
    }
    polling = true;
    const epoch = vpnEpoch;
    try {
      const status = await invoke("vpn_status");
      if (epoch !== vpnEpoch) {
        return;
      }
      if (status !== null && status !== undefined && JSON.stringify(status) !== JSON.stringify(state.vpn)) {
        const lost = isConnected(state.vpn) && !isConnected(status);
        state.vpn = status;
        if (lost) {
          state.error = txt(
            "The VPN was disconnected. Check your Internet connection before reconnecting.",
            "Das VPN wurde getrennt. Prüfe deine Internetverbindung vor einem erneuten Verbindungsversuch.",
          );
        }
        render();
      }
    } catch (error) {
      if (epoch !== vpnEpoch) {
        return;
      }
      const text = errorText(error);
      // The same failure every 3 s would otherwise wipe what is being typed into the form.
      if (text !== state.error) {
        state.error = text;
        render();
      }
    } finally {
      polling = false;
    }
  }

  // ---- wiring ---------------------------------------------------------------------------------------------

  announcer = document.createElement("div");
  announcer.className = "visually-hidden";
  announcer.setAttribute("aria-live", "polite");
  announcer.setAttribute("aria-atomic", "true");
  document.body.appendChild(announcer);

  root().addEventListener("submit", submitLogin);
  root().addEventListener("click", onClick);
  document.addEventListener("click", (event) => {
    if (state.menu === null) {
      return;
    }
    if (event.target instanceof Element && event.target.closest(".menu-anchor")) {
      return;
    }
    state.menu = null;
    render();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && state.menu !== null) {
      state.menu = null;
      render();
    }
  });
  document.addEventListener("focusin", (event) => {
    focusWanted = describeFocus(event.target);
  });
  document.addEventListener("focusout", (event) => {
    if (!redrawing && event.relatedTarget === null && document.hasFocus()) {
      focusWanted = null;
    }
  });

  window.setInterval(poll, POLL_INTERVAL_MS);
  start();
})();
