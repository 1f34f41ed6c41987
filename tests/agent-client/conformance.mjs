// The agent server as an agent application meets it: the official Model Context Protocol client
// starts the shim through its stdio transport, as Claude, Codex or Cursor do, and reads the
// library of the running application through it. AgentClientConformanceTest runs this with the
// path of a JSON file that says where the shim and the server are, which tokens to present and
// what the library holds. Every check that fails is reported; the exit status is 1 if any did.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const expected = config.library;
const toolNames = ['delete_session', 'forget_speaker', 'get_recording_status', 'get_transcript', 'identify_speakers',
                   'list_sessions', 'list_speakers', 'reassign_segment_speaker', 'remove_speaker', 'search_sessions',
                   'start_recording', 'stop_recording'];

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

// The stdio transport with a record of what the server answered, so that the protocol
// version it agreed to can be read back.
class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.received = [];
  }
  get stderr() {
    return this.inner.stderr;
  }
  async start() {
    this.inner.onmessage = (message, extra) => {
      this.received.push(message);
      this.onmessage?.(message, extra);
    };
    this.inner.onclose = () => this.onclose?.();
    this.inner.onerror = (error) => this.onerror?.(error);
    await this.inner.start();
  }
  send(message, options) {
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
}

// The shim as an agent application starts it. `viaShell` puts a shell between this process
// and the shim, so that the shim's parent is no agent application the server knows.
function shim({ token, runtime = config.runtimeFolder, args = [], viaShell = false } = {}) {
  const env = { ...getDefaultEnvironment(), XDG_RUNTIME_DIR: runtime };
  if (token !== undefined) env.ORVELLA_MCP_TOKEN = token;
  const parameters = viaShell
    ? { command: '/bin/sh', args: ['-c', '"$0" "$@"; exit $?', config.shim, ...args], env, stderr: 'pipe' }
    : { command: config.shim, args, env, stderr: 'pipe' };
  const transport = new RecordingTransport(new StdioClientTransport(parameters));
  transport.errorOutput = '';
  transport.stderr?.on('data', (chunk) => {
    transport.errorOutput += chunk.toString();
  });
  return transport;
}

function newClient() {
  return new Client({ name: 'orvella-conformance', version: '1.0.0' });
}

function textOf(result) {
  assert.equal(result.content?.[0]?.type, 'text');
  return result.content[0].text;
}

// A tool's answer: the same JSON as text and as structured content.
async function callTool(client, name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${result.content?.[0]?.text}`);
  assert.deepEqual(JSON.parse(textOf(result)), result.structuredContent);
  return result.structuredContent;
}

const client = newClient();
const transport = shim({ token: config.tokens.enabled });

await check('connects through the shim at the newest protocol version', async () => {
  await client.connect(transport);
  assert.equal(LATEST_PROTOCOL_VERSION, '2025-11-25');
  const initialized = transport.received.find((message) => message.result?.protocolVersion !== undefined);
  assert.equal(initialized?.result.protocolVersion, '2025-11-25');
  assert.ok(client.getServerVersion()?.name);
  assert.ok(client.getServerCapabilities()?.tools);
  await client.ping();
});

await check('lists the tools with their input and output schemas', async () => {
  const listed = await client.listTools();
  assert.equal(listed.nextCursor, undefined);
  assert.deepEqual(listed.tools.map((tool) => tool.name).sort(), toolNames);
  for (const tool of listed.tools) {
    assert.ok(tool.description, `${tool.name} has a description`);
    assert.equal(tool.inputSchema.type, 'object', `${tool.name} takes an object`);
    assert.equal(tool.outputSchema?.type, 'object', `${tool.name} declares what it returns`);
  }
  const search = listed.tools.find((tool) => tool.name === 'search_sessions');
  assert.deepEqual(search.inputSchema.required, ['query']);
  const transcript = listed.tools.find((tool) => tool.name === 'get_transcript');
  assert.deepEqual(transcript.inputSchema.required, ['sessionId']);
});

// The client checks every structured answer below against the tool's output schema itself.
await check('get_recording_status: idle, nothing being recorded', async () => {
  assert.deepEqual(await callTool(client, 'get_recording_status'), { status: 'idle' });
});

await check('list_sessions: every session, newest first, page by page', async () => {
  const ids = expected.sessions.map((session) => session.sessionId);
  const first = await callTool(client, 'list_sessions', { limit: 2 });
  assert.equal(first.totalCount, ids.length);
  assert.equal(first.hasMore, true);
  assert.equal(first.nextOffset, 2);
  const rest = await callTool(client, 'list_sessions', { limit: 50, offset: first.nextOffset });
  assert.equal(rest.hasMore, false);
  const rows = [...first.sessions, ...rest.sessions];
  assert.deepEqual(rows.map((row) => row.sessionId), ids);
  for (const [index, row] of rows.entries()) {
    const session = expected.sessions[index];
    assert.equal(row.title, session.title, session.sessionId);
    assert.deepEqual(row.speakers, session.speakers, session.sessionId);
    assert.equal(row.durationSeconds, session.durationSeconds, session.sessionId);
    assert.equal(row.startedAt, session.startedAt, session.sessionId);
    assert.equal(row.isActive, false, session.sessionId);
  }
});

await check('search_sessions: a rare word, a common word, and nothing for blank text', async () => {
  const rare = await callTool(client, 'search_sessions', { query: expected.rareWord });
  assert.deepEqual(rare.sessions.map((row) => row.sessionId), [expected.rareSessionId]);
  const common = await callTool(client, 'search_sessions', { query: expected.commonWord });
  assert.deepEqual(common.sessions.map((row) => row.sessionId), expected.sessions.map((session) => session.sessionId));
  assert.equal(common.totalCount, expected.sessions.length);
  const blank = await callTool(client, 'search_sessions', { query: '   ' });
  assert.deepEqual(blank.sessions, []);
  assert.equal(blank.totalCount, 0);
});

await check('get_transcript: the entries of every session', async () => {
  for (const session of expected.sessions) {
    const transcript = await callTool(client, 'get_transcript', { sessionId: session.sessionId });
    assert.equal(transcript.sessionId, session.sessionId);
    assert.equal(transcript.isLive, false);
    assert.equal(transcript.totalCount, session.transcript.length);
    assert.deepEqual(transcript.entries.map((entry) => entry.text), session.transcript, session.sessionId);
  }
  const paged = await callTool(client, 'get_transcript', { sessionId: expected.sessions[0].sessionId, limit: 1, offset: 1 });
  assert.deepEqual(paged.entries.map((entry) => entry.text), expected.sessions[0].transcript.slice(1, 2));
});

await check('list_speakers: the known speakers, not the withdrawn', async () => {
  const result = await client.callTool({ name: 'list_speakers', arguments: {} });
  assert.notEqual(result.isError, true);
  const speakers = result.structuredContent.speakers;
  assert.deepEqual(JSON.parse(textOf(result)), speakers);
  assert.deepEqual(speakers.map((speaker) => [speaker.speakerId, speaker.name]).sort(),
                   expected.speakers.map((speaker) => [speaker.speakerId, speaker.name]).sort());
  for (const speaker of speakers) assert.match(speaker.lastSeenAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
});

await check('an unknown tool and a bad argument', async () => {
  await assert.rejects(client.callTool({ name: 'delete_everything', arguments: {} }),
                       (error) => error instanceof McpError && error.code === -32602);
  const bad = await client.callTool({ name: 'get_transcript', arguments: { sessionId: 5 } });
  assert.equal(bad.isError, true);
});

await client.close();

// Who is refused, and how: at the handshake (a JSON-RPC error the client throws), or at a
// tool call (a tool error naming where access is given).
const refusals = [
  { name: 'no token, started by a program the server does not know', transport: () => shim({ viaShell: true }),
    handshake: { code: -32011, text: 'ORVELLA_MCP_TOKEN' } },
  { name: 'a wrong token', transport: () => shim({ token: config.tokens.wrong }),
    handshake: { code: -32011, text: 'not valid' } },
  { name: 'a revoked token', transport: () => shim({ token: config.tokens.revoked }),
    handshake: { code: -32011, text: 'revoked' } },
  { name: 'a token client turned to Disabled', transport: () => shim({ token: config.tokens.disabled }),
    toolCall: 'turned off' },
  { name: 'no token, started by a known agent application (recorded at Disabled)', transport: () => shim(),
    toolCall: 'turned off' },
  { name: 'no server', transport: () => shim({ token: config.tokens.enabled, runtime: config.emptyRuntimeFolder }),
    handshake: { code: -32010, text: 'not running' } },
  { name: 'a token on the command line', transport: () => shim({ token: config.tokens.enabled, args: ['--token', config.tokens.enabled] }),
    exits: 'ORVELLA_MCP_TOKEN' },
];

await check('the server\'s own error codes are none the client gives a meaning of its own', async () => {
  const reserved = new Set(Object.values(ErrorCode));
  for (const refusal of refusals)
    if (refusal.handshake) assert.ok(!reserved.has(refusal.handshake.code), `${refusal.handshake.code} is the client's own`);
});

for (const refusal of refusals) {
  await check(`refused: ${refusal.name}`, async () => {
    const refused = newClient();
    const refusedTransport = refusal.transport();
    try {
      if (refusal.handshake) {
        await assert.rejects(refused.connect(refusedTransport), (error) => {
          assert.ok(error instanceof McpError, String(error));
          assert.equal(error.code, refusal.handshake.code);
          assert.ok(error.message.includes(refusal.handshake.text), error.message);
          return true;
        });
      } else if (refusal.toolCall) {
        await refused.connect(refusedTransport);
        await refused.listTools();
        const result = await refused.callTool({ name: 'list_sessions', arguments: {} });
        assert.equal(result.isError, true);
        assert.ok(textOf(result).includes(refusal.toolCall), textOf(result));
        assert.ok(textOf(result).includes('Settings > AI Apps'), textOf(result));
      } else {
        await assert.rejects(refused.connect(refusedTransport));
        await new Promise((resolve) => setTimeout(resolve, 100));
        assert.ok(refusedTransport.errorOutput.includes(refusal.exits), refusedTransport.errorOutput);
      }
    } finally {
      await refused.close().catch(() => {});
    }
  });
}

console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
