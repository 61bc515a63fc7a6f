// An agent on the MCP SDK's own client: connects to a finance endpoint (url, token), lists its
// tools, calls the first one and then the tool named as the third argument; prints the results
// as one JSON line.
import {dirname, join} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = process.env.TALUVO_INTEROP_NODE_MODULES || join(here, '../../interop/node_modules');
const sdk = (p) => import(pathToFileURL(join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const {Client} = await sdk('client/index.js');
const {StreamableHTTPClientTransport} = await sdk('client/streamableHttp.js');

const [url, token, hidden] = process.argv.slice(2);
const client = new Client({name: 'agent', version: '1.0.0'});
await client.connect(new StreamableHTTPClientTransport(
    new URL(url), {requestInit: {headers: {Authorization: `Bearer ${token}`}}}));
const out = {};
out.tools = (await client.listTools()).tools.map((t) => t.name);
const first = await client.callTool({name: out.tools[0], arguments: {}});
out.first = first.content[0].text;
try {
  await client.callTool({name: hidden, arguments: {}});
  out.hidden = 'called';
} catch (e) {
  out.hidden = `${e.code} ${e.message}`;
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
