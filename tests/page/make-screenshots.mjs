// Writes docs/screenshots/<language>-<screen>.png: each screen of the page at the app's window
// size (720 x 960) in English, German and Persian, with demo data from a scripted bridge.
//
//   node tests/page/make-screenshots.mjs [output directory]

import fs from "node:fs/promises";
import path from "node:path";
import { launchBrowser, openPage, startServer } from "./harness.mjs";
import { CONNECTED_IKEV2, signedIn } from "./fixtures.mjs";

const output = path.resolve(process.argv[2] || path.join(import.meta.dirname, "../../docs/screenshots"));
const LANGUAGES = ["en", "de", "fa"];

const SCREENS = [
  { name: "signin", options: {}, show: async () => {} },
  {
    name: "vpn",
    options: { responses: signedIn({ vpn_status: { value: CONNECTED_IKEV2 } }) },
    // The first poll reports the connection.
    show: async (tested) => tested.tick(),
  },
  {
    name: "subscription",
    options: { responses: signedIn() },
    show: async (tested) => {
      await tested.locator('.tabs [data-page="pro"]').click();
      await tested.idle();
    },
  },
];

await fs.mkdir(output, { recursive: true });
const { server, origin } = await startServer();
const browser = await launchBrowser();
try {
  for (const language of LANGUAGES) {
    for (const screen of SCREENS) {
      const tested = await openPage(browser, origin, { ...screen.options, storage: { razOzorLanguage: language } });
      await tested.loaded;
      await screen.show(tested);
      await tested.page.evaluate(() => document.fonts.ready.then(() => undefined));
      const file = path.join(output, `${language}-${screen.name}.png`);
      await tested.page.screenshot({ path: file });
      await tested.context.close();
      if (tested.errors.length > 0) {
        throw new Error(`${file}: ${tested.errors.join("; ")}`);
      }
      console.log(path.relative(process.cwd(), file));
    }
  }
} finally {
  await browser.close();
  server.close();
}
