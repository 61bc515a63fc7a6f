// Drives our MCP endpoint with the published MCP client over streamable HTTP and prints what it
// saw as one JSON line. Arguments: node_modules root, endpoint URL, bearer token.
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [root, url, token] = process.argv.slice(2);
const req = createRequire(path.join(root, 'package.json'));
const load = (name) => import(pathToFileURL(req.resolve(name)).href);
const { Client } = await load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = await load('@modelcontextprotocol/sdk/client/streamableHttp.js');

const out = {};
try {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}`, 'X-Taluvo-Terminal-Id': 'term-7' } },
  });
  const client = new Client({ name: 'interop', version: '1.0.0' });
  await client.connect(transport);
  out.instructions = client.getInstructions();
  out.capabilities = client.getServerCapabilities();
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  const found = await client.callTool({ name: 'search_tools', arguments: { query: 'SQL' } });
  out.search = { isError: found.isError ?? false, text: found.content[0].text };
  const bad = await client.callTool({ name: 'search_tools', arguments: { query: 5 } });
  out.bad = { isError: bad.isError ?? false, text: bad.content[0].text };
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    out.unknown = 'answered';
  } catch (e) {
    out.unknown = { code: e.code, message: e.message };
  }
  await client.close();
} catch (e) {
  out.failure = String(e && e.stack ? e.stack : e);
}
console.log(JSON.stringify(out));
