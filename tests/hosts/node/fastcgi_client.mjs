// npm's fastcgi-client (a FastCGI client library made for php-fpm) against the responder's
// Unix socket: REQUESTS requests of each kind, CONCURRENCY at a time, each on a connection
// of its own as the library opens them. It writes after its request has ended (a GET's empty
// STDIN twice), so a responder that closes at once fails it with EPIPE. Every STDOUT must be
// the expected one exactly.
//   node fastcgi_client.mjs SOCKET RESPONSE_BASE64 HEAD_BASE64
// with DATA1_NODE_MODULES the node_modules folder that holds fastcgi-client. Prints a line
// for each kind; exits 1 if any reply differs or any request failed.
import { createRequire } from "node:module";
import { join } from "node:path";

const fastcgiConnector = createRequire(join(process.env.DATA1_NODE_MODULES, "..", "package.json"))(
	"fastcgi-client");
const [socket, response, head] = process.argv.slice(2);
const whole = Buffer.from(response, "base64");
const headOnly = Buffer.from(head, "base64");
const REQUESTS = 200;
const CONCURRENCY = 8;
const KINDS = [
	{ name: "GET", method: "GET", body: null, expected: whole },
	{ name: "HEAD", method: "HEAD", body: null, expected: headOnly },
	{ name: "OPTIONS", method: "OPTIONS", body: null, expected: whole },
	{ name: "POST 10 bytes", method: "POST", body: Buffer.alloc(10, "x"), expected: whole },
	{ name: "POST 100 KB", method: "POST", body: Buffer.alloc(100 * 1024, "y"), expected: whole },
];

const problems = [];
process.on("uncaughtException", (e) => {
	console.log(`uncaught: ${e.stack || e}`);
	process.exit(1);
});

const client = fastcgiConnector({ sockFile: socket, skipCheckServer: false });
client.on("error", (e) => problems.push(`client error: ${e.message}`));

function one(kind) {
	return new Promise((resolve) => {
		const params = {
			REQUEST_METHOD: kind.method,
			SCRIPT_NAME: "/data1",
			SERVER_PROTOCOL: "HTTP/1.1",
			CONTENT_LENGTH: String(kind.body ? kind.body.length : 0),
		};
		if (kind.body) params.CONTENT_TYPE = "application/octet-stream";
		client.request(params, (error, request) => {
			if (error) {
				resolve(`request not sent: ${error.message}`);
				return;
			}
			const chunks = [];
			request.stdout.on("data", (chunk) => chunks.push(chunk));
			request.stdout.on("end", () => {
				const got = Buffer.concat(chunks);
				const status = request.getExitStatus();
				if (status instanceof Error) resolve(`ended with: ${status.message}`);
				else if (!got.equals(kind.expected)) resolve(`reply ${JSON.stringify(got.toString())}`);
				else resolve(null);
			});
			request.stderr.resume();
			if (kind.body) request.stdin.end(kind.body);
			else request.stdin.end();
		});
	});
}

async function kind(k) {
	let next = 0, exact = 0;
	const seen = new Map();
	async function lane() {
		while (next < REQUESTS) {
			++next;
			const problem = await one(k);
			if (problem === null) ++exact;
			else seen.set(problem, (seen.get(problem) || 0) + 1);
		}
	}
	await Promise.all(Array.from({ length: CONCURRENCY }, lane));
	console.log(`${exact === REQUESTS ? "ok  " : "FAIL"} ${k.name}: ${exact} of ${REQUESTS} exact`);
	for (const [problem, count] of seen) problems.push(`${k.name}: ${count} times ${problem}`);
}

client.on("ready", async () => {
	for (const k of KINDS) await kind(k);
	for (const p of problems) console.log(p);
	process.exit(problems.length ? 1 : 0);
});
