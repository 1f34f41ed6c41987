// An agent deletes one session, as the official Model Context Protocol client does it through
// the shim started with this process's environment (which names the token and the runtime
// folder). The end-to-end test of the library window runs this as
//   node agent-delete.mjs <session identifier>
// and times the window from the line this prints as soon as the answer is in: the answer's
// result as one line of JSON. Exit status 1 if the tool could not be called.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const client = new Client({ name: 'orvella-agent-delete', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: process.env.ORVELLA_E2E_SHIM, args: [], env: process.env, stderr: 'inherit' }));
try {
  const result = await client.callTool({ name: 'delete_session', arguments: { sessionId: process.argv[2] } });
  process.stdout.write(JSON.stringify(result) + '\n');
} catch (error) {
  process.stdout.write(JSON.stringify({ failed: String(error?.message ?? error) }) + '\n');
  process.exitCode = 1;
}
await client.close();
