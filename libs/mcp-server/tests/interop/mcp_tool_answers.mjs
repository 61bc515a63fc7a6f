// Calls the tools "two" and "raw" with the published MCP client over streamable HTTP and prints
// the content each answered, as one JSON line. Arguments: node_modules root, endpoint URL, and
// the request headers as a JSON object.
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [root, url, headers] = process.argv.slice(2);
const req = createRequire(path.join(root, 'package.json'));
const load = (name) => import(pathToFileURL(req.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');

const out = {};
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: JSON.parse(headers) },
  });
  const client = new Client({ name: 'interop', version: '1.0.0' });
  await client.connect(transport);
  for (const name of ['two', 'raw']) {
    const answered = await client.callTool({ name, arguments: {} });
    out[name] = { isError: answered.isError ?? false, content: answered.content };
  }
  await client.close();
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(out));
