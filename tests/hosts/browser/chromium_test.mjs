// client.chromium: Debian's chromium, headless, as the program's client. Started by
// harness.py ("browser"), which serves the fixture page and the program from one lighttpd
// and passes its origin in DATA1_ORIGIN, and in DATA1_NODE_MODULES the node_modules folder
// that holds playwright-core (the build folder's: not one an import from here would find).
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { body, contentType } from "../cgi_response.mjs";

const { chromium } = createRequire(join(process.env.DATA1_NODE_MODULES, "..", "package.json"))(
	"playwright-core");

const origin = process.env.DATA1_ORIGIN;
const prefix = process.env.DATA1_PREFIX;
// The harness has found chromium on PATH, or taken DATA1_CHROMIUM as set.
const executablePath = process.env.DATA1_CHROMIUM;
const record = JSON.parse(body);

// A fresh profile each run; nothing reaches beyond loopback.
const profile = mkdtempSync(join(tmpdir(), "data1-chromium-"));
const context = await chromium.launchPersistentContext(profile, {
	executablePath,
	headless: true,
	args: [
		"--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
		"--disable-background-networking", "--disable-component-update", "--disable-sync",
	],
	timeout: 60_000,
});
let failed = 0;
async function check(label, body) {
	try {
		await body();
		console.log(`ok   ${label}`);
	} catch (error) {
		failed++;
		console.log(`FAIL ${label}: ${error.message}`);
	}
}

try {
	const page = context.pages()[0] ?? await context.newPage();
	page.setDefaultTimeout(30_000);

	await check("fetch() from a page of the same origin", async () => {
		const response = await page.goto(`${origin}/index.html`);
		assert.equal(response.status(), 200, "the fixture page itself");
		const results = await page.evaluate(() => window.data1Results);
		assert.equal(results.length, 2);
		for (const result of results) {
			const label = `${result.method} ${result.path}`;
			assert.equal(result.error, undefined, `${label}: ${result.error}`);
			assert.equal(result.ok, true, `${label}: response.ok`);
			assert.equal(result.status, 200, `${label}: response.status`);
			assert.equal(result.contentType, contentType, `${label}: content-type`);
			assert.deepEqual(result.json, record, `${label}: response.json()`);
		}
	});

	await check("the program's URL opened as a page", async () => {
		const response = await page.goto(`${origin}${prefix}/opened/directly?y=2`);
		assert.equal(response.status(), 200);
		assert.equal(response.headers()["content-type"], contentType);
		// Chromium shows a JSON document as text in a <pre>; the CR LF before it is white
		// space the page does not keep.
		const text = await page.locator("pre").first().textContent();
		assert.equal(text.trim(), body.trim());
	});
} finally {
	await context.close();
	rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
