// The user's consent to an agent's destructive request, as the official Model Context Protocol
// client meets it through the shim: the request cancelled, the agent gone, a second request
// while the first is asked about, and a question left unanswered. AgentConsentClientTest runs
// this with a JSON file naming the shim, a token at Enabled, the sessions each case would
// delete and a folder where it says which questions are open ("asked-<title>") and which have
// closed ("closed-<title>"). Every check that fails is reported; the exit status is 1 if any did.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { DEFAULT_REQUEST_TIMEOUT_MSEC } from '@modelcontextprotocol/sdk/shared/protocol.js';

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

async function connect() {
  const env = { ...getDefaultEnvironment(), XDG_RUNTIME_DIR: config.runtimeFolder, ORVELLA_MCP_TOKEN: config.token };
  const client = new Client({ name: 'orvella-agent-consent', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: config.shim, args: [], env, stderr: 'pipe' }));
  return client;
}

function textOf(result) {
  assert.equal(result.content?.[0]?.type, 'text');
  return result.content[0].text;
}

// The test writes the signal files as the questions open and close.
async function signalled(kind, title) {
  const path = join(config.signalFolder, `${kind}-${title}`);
  for (let waited = 0; waited < 120000; waited += 20) {
    if (existsSync(path)) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.fail(`no ${kind} question for ${title}`);
}

function deletion(client, title, options) {
  return client.callTool({ name: 'delete_session', arguments: { sessionId: config.sessions[title] } }, undefined, options);
}

// The session is still there, whole.
async function stillThere(client, title) {
  const result = await client.callTool({ name: 'get_transcript', arguments: { sessionId: config.sessions[title] } });
  assert.notEqual(result.isError, true, textOf(result));
  assert.ok(result.structuredContent.totalCount > 0);
}

const client = await connect();

await check('the answer window is shorter than the time the client waits by default', async () => {
  assert.ok(config.consentTimeoutSeconds * 1000 < DEFAULT_REQUEST_TIMEOUT_MSEC,
            `${config.consentTimeoutSeconds} s against the client's ${DEFAULT_REQUEST_TIMEOUT_MSEC} ms`);
});

await check('a request the agent cancels closes its question and deletes nothing', async () => {
  const controller = new AbortController();
  const pending = deletion(client, 'consent-cancelled', { signal: controller.signal });
  await signalled('asked', 'consent-cancelled');
  controller.abort();
  await assert.rejects(pending);
  await signalled('closed', 'consent-cancelled');
  await stillThere(client, 'consent-cancelled');
});

await check('an agent that goes away closes its question and deletes nothing', async () => {
  const leaving = await connect();
  const pending = deletion(leaving, 'consent-disconnected').catch(() => undefined);
  await signalled('asked', 'consent-disconnected');
  await leaving.close();
  await pending;
  await signalled('closed', 'consent-disconnected');
  await stillThere(client, 'consent-disconnected');
});

await check('a second question while the first is open is refused as busy, with a message', async () => {
  const controllers = { 'consent-stacked-a': new AbortController(), 'consent-stacked-b': new AbortController() };
  const calls = Object.entries(controllers).map(([title, controller]) =>
    deletion(client, title, { signal: controller.signal }).then((result) => ({ title, result })));
  // The one not asked about answers at once; the other stays open until it is cancelled.
  const refused = await Promise.race(calls);
  assert.equal(refused.result.isError, true);
  assert.match(textOf(refused.result), /^Busy: /);
  assert.match(textOf(refused.result), /Nothing was changed/);
  const asked = Object.keys(controllers).find((title) => title !== refused.title);
  await signalled('asked', asked);
  controllers[asked].abort();
  await Promise.allSettled(calls);
  await signalled('closed', asked);
  for (const title of Object.keys(controllers)) await stillThere(client, title);
});

await check('a question left unanswered is a refusal the agent reads, within its default wait', async () => {
  // No timeout of its own: the client's default.
  const result = await deletion(client, 'consent-timeout');
  assert.equal(result.isError, true);
  assert.match(textOf(result), new RegExp(`did not answer within ${config.consentTimeoutSeconds} seconds`));
  assert.match(textOf(result), /Nothing was changed/);
  await stillThere(client, 'consent-timeout');
});

await client.close().catch(() => {});
console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
