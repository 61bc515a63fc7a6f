// A finance backend on the MCP SDK's own stdio server: lists the tool names given as its first
// argument (comma-separated); each tool answers "sdk <name>".
import {dirname, join} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const modules = process.env.TALUVO_INTEROP_NODE_MODULES || join(here, '../../interop/node_modules');
const sdk = (p) => import(pathToFileURL(join(modules, '@modelcontextprotocol/sdk/dist/esm', p)).href);
const {McpServer} = await sdk('server/mcp.js');
const {StdioServerTransport} = await sdk('server/stdio.js');

const server = new McpServer({name: 'sdk-finance', version: '1.0.0'});
for (const name of (process.argv[2] || '').split(',').filter(Boolean)) {
  server.registerTool(name, {description: `tool ${name}`},
                      async () => ({content: [{type: 'text', text: `sdk ${name}`}]}));
}
await server.connect(new StdioServerTransport());
