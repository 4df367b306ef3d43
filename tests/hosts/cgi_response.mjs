// The CGI program's answer for the Node clients, as the tests' fixture (tests/cgi-response)
// states it byte for byte: the header block up to and with its empty line, the body after
// it, and the content type the header block gives.
import { readFileSync } from "node:fs";

const response = readFileSync(new URL("../cgi-response", import.meta.url), "latin1");
const blankLine = response.indexOf("\r\n\r\n");
if (blankLine < 0) throw new Error("tests/cgi-response: no header block ended by an empty line");
const head = response.slice(0, blankLine + 4);
export const body = response.slice(blankLine + 4);
export const contentType = head.split("\r\n").find((line) => /^content-type:/i.test(line))
	.replace(/^[^:]*:\s*/, "");
