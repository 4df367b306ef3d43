// client.node.<host>: Node's own HTTP client (node:http), HEAD then GET on one kept
// connection. Started by harness.py ("node") with the program's URL; exits 1 on a failure.
import assert from "node:assert/strict";
import http from "node:http";
import { body as documentText, contentType } from "../cgi_response.mjs";

const url = process.argv[2];
// A hang, not a slow answer: see EXCHANGE_SECONDS in client.py.
const exchangeMs = 10_000;
// One connection, kept: the GET goes on the HEAD's unless the host ended it.
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function request(method) {
	return new Promise((resolve, reject) => {
		const req = http.request(url, { method, agent, timeout: exchangeMs }, (res) => {
			const chunks = [];
			res.on("data", (chunk) => chunks.push(chunk));
			res.on("end", () => resolve({ res, body: Buffer.concat(chunks).toString("latin1") }));
			res.on("error", reject);
		});
		req.on("timeout", () => req.destroy(new Error(`no response within ${exchangeMs} ms`)));
		req.on("error", reject);
		req.end();
	});
}

let failed = 0;
async function check(method, expectedBody) {
	try {
		const { res, body } = await request(method);
		assert.equal(res.statusCode, 200, "status");
		assert.equal(res.headers["content-type"], contentType, "content-type");
		assert.equal(body, expectedBody, "body");
		console.log(`ok   ${method} ${url}: content-length ${res.headers["content-length"] ?? "none"}`);
	} catch (error) {
		failed++;
		console.log(`FAIL ${method} ${url}: ${error.code ?? ""} ${error.message}`);
	}
}

await check("HEAD", "");
await check("GET", documentText);
await check("HEAD", "");
agent.destroy();
process.exit(failed ? 1 : 0);
