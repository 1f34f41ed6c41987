// The tools that change the recording and the library, called by the official Model Context
// Protocol client through the shim at each access level. AgentToolsTableTest runs this with a
// JSON file that names the shim, one token per access level and the table of calls in order;
// it answers the user's consent questions meanwhile and checks the library afterwards. Each
// call is checked for its kind of answer: a success, a refusal of the access level, or the
// user's refusal. Every check that fails is reported; the exit status is 1 if any did.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));

let failures = 0;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failures += 1;
    console.log(`not ok - ${name}`);
    console.log(`  ${String(error?.stack ?? error).split('\n').join('\n  ')}`);
  }
}

async function connect(token) {
  const env = { ...getDefaultEnvironment(), XDG_RUNTIME_DIR: config.runtimeFolder, ORVELLA_MCP_TOKEN: token };
  const client = new Client({ name: 'orvella-agent-tools', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: config.shim, args: [], env, stderr: 'pipe' }));
  return client;
}

function textOf(result) {
  assert.equal(result.content?.[0]?.type, 'text');
  return result.content[0].text;
}

// Every value of `expected` is found in `actual` (objects compared key by key, lists in full).
function assertIncludes(actual, expected, path = 'result') {
  if (expected !== null && typeof expected === 'object' && !Array.isArray(expected)) {
    assert.ok(actual !== null && typeof actual === 'object', `${path} is an object`);
    for (const [key, value] of Object.entries(expected)) assertIncludes(actual[key], value, `${path}.${key}`);
  } else {
    assert.deepEqual(actual, expected, path);
  }
}

const clients = {};
await check('connects at every access level', async () => {
  for (const [level, token] of Object.entries(config.tokens)) clients[level] = await connect(token);
});

for (const row of config.cases) {
  await check(`${row.tool} at ${row.level}${row.consent ? ` (consent ${row.consent})` : ''}: ${row.expect}`, async () => {
    // The client checks a successful answer against the tool's output schema itself.
    const result = await clients[row.level].callTool({ name: row.tool, arguments: row.arguments },
                                                      undefined, { timeout: 120000 });
    const text = textOf(result);
    switch (row.expect) {
    case 'done':
      assert.notEqual(result.isError, true, text);
      assert.deepEqual(JSON.parse(text), result.structuredContent);
      if (row.result) assertIncludes(result.structuredContent, row.result);
      break;
    case 'access refused':
      assert.equal(result.isError, true);
      assert.ok(text.includes('turned off'), text);
      break;
    case 'user declined':
      assert.equal(result.isError, true);
      assert.ok(text.includes('declined'), text);
      assert.ok(text.includes('Nothing was changed'), text);
      break;
    default:
      assert.fail(`unknown expectation ${row.expect}`);
    }
  });
}

for (const client of Object.values(clients)) await client.close().catch(() => {});
console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
