// One agent session through the shim with the official Model Context Protocol client, for the
// end-to-end tests: connects with a token, lists the sessions and prints one JSON line, either
// {"sessions": [titles]} or {"refused": "<why>"}. With "hold" it then stays connected until its
// standard input closes, so that the program can be seen showing the agent as connected.
//
//   node agent-session.mjs '{"shim": ..., "runtimeFolder": ..., "token": ..., "hold": true}'
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const config = JSON.parse(process.argv[2]);
const env = { ...getDefaultEnvironment(), XDG_RUNTIME_DIR: config.runtimeFolder, ORVELLA_MCP_TOKEN: config.token };
const client = new Client({ name: config.name ?? 'orvella-e2e-agent', version: '1.0.0' });

let outcome;
try {
  await client.connect(new StdioClientTransport({ command: config.shim, args: [], env, stderr: 'pipe' }));
  const result = await client.callTool({ name: 'list_sessions', arguments: {} });
  if (result.isError) {
    outcome = { refused: result.content?.[0]?.text ?? 'an error without text' };
  } else {
    outcome = { sessions: (result.structuredContent?.sessions ?? []).map((session) => session.title) };
  }
} catch (error) {
  outcome = { refused: String(error?.message ?? error) };
}
console.log(JSON.stringify(outcome));

if (config.hold && outcome.sessions) {
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
}
await client.close().catch(() => undefined);
process.exit(0);
