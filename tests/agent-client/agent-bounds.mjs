// What an agent may ask of the server, as the official Model Context Protocol client meets it
// through the shim: hints that say which tools change the library, pages that end, searches
// whose cost is bounded, and one form of a speaker's identifier. AgentClientBoundsTest runs
// this with a JSON file naming the shim, a token at Enabled and what the library holds. Every
// check that fails is reported; the exit status is 1 if any did.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const config = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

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

const env = { ...getDefaultEnvironment(), XDG_RUNTIME_DIR: config.runtimeFolder, ORVELLA_MCP_TOKEN: config.token };
const client = new Client({ name: 'orvella-agent-bounds', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: config.shim, args: [], env, stderr: 'pipe' }));

function textOf(result) {
  assert.equal(result.content?.[0]?.type, 'text');
  return result.content[0].text;
}

async function callTool(name, args = {}) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${result.content?.[0]?.text}`);
  return result.structuredContent;
}

await check('the hints say which tools change the library and which for good', async () => {
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name).sort(), Object.keys(config.annotations).sort());
  for (const tool of tools) {
    const expected = config.annotations[tool.name];
    assert.equal(tool.annotations?.readOnlyHint, expected.readOnly, `${tool.name} readOnlyHint`);
    if (!expected.readOnly) {
      assert.equal(tool.annotations?.destructiveHint, expected.destructive, `${tool.name} destructiveHint`);
      assert.equal(tool.annotations?.idempotentHint, expected.idempotent, `${tool.name} idempotentHint`);
    }
  }
});

await check('a page of no rows, or one before the first, is refused; paging ends', async () => {
  for (const [name, args] of [['list_sessions', { limit: 0 }], ['list_sessions', { limit: -5 }],
                              ['list_sessions', { offset: -1 }], ['search_sessions', { query: 'budget', limit: 0 }],
                              ['get_transcript', { sessionId: config.spokenSessionId, limit: 0 }]]) {
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, `${name} ${JSON.stringify(args)}`);
    assert.match(textOf(result), /must be at least/);
  }
  const seen = [];
  let offset = 0;
  for (let pages = 0; ; ++pages) {
    assert.ok(pages < 50, 'paging ends');
    const page = await callTool('list_sessions', { limit: 2, offset });
    seen.push(...page.sessions.map((row) => row.sessionId));
    if (!page.hasMore) break;
    assert.ok(page.nextOffset > offset);
    offset = page.nextOffset;
  }
  assert.equal(new Set(seen).size, config.sessionCount);
});

await check('searches that would tie up the library answer or are refused at once, saying why', async () => {
  const distinct = (count, length) => Array.from({ length: count }, (_, i) => i.toString(36).padStart(length, 'q')).join(' ');
  const cases = [
    { name: '333 one-letter words', query: Array(333).fill('w').join(' '), answers: true },
    { name: '200 times one word', query: Array(200).fill('word').join(' '), answers: true },
    { name: `${config.maximumWords} different words`, query: distinct(config.maximumWords, 4), answers: true },
    { name: `${config.maximumWords + 1} different words`, query: distinct(config.maximumWords + 1, 4), refused: /at most \d+ are searched/ },
    { name: '1,000 characters of different short words', query: distinct(333, 2).slice(0, 1000), refused: /at most \d+ are searched/ },
  ];
  for (const c of cases) {
    assert.ok(c.query.length <= 1000, c.name);
    const started = performance.now();
    const result = await client.callTool({ name: 'search_sessions', arguments: { query: c.query } });
    console.log(`  ${c.name}: ${result.isError ? 'refused' : 'answered'} in ${Math.round(performance.now() - started)} ms`);
    if (c.answers) assert.notEqual(result.isError, true, `${c.name}: ${textOf(result)}`);
    else {
      assert.equal(result.isError, true, c.name);
      assert.match(textOf(result), c.refused, c.name);
    }
  }
  // A short word matches itself only; from the prefix length on, every word it begins.
  const short = await callTool('search_sessions', { query: config.commonWord.slice(0, config.minimumPrefixLength - 1) });
  assert.equal(short.totalCount, 0);
  const prefix = await callTool('search_sessions', { query: config.commonWord.slice(0, config.minimumPrefixLength) });
  assert.equal(prefix.totalCount, config.commonWordSessions);
});

await check('one form of a speaker identifier everywhere, and a named speaker is found at once', async () => {
  const before = await callTool('get_transcript', { sessionId: config.spokenSessionId });
  assert.deepEqual([...new Set(before.entries.map((entry) => entry.speaker))].sort(), ['spk_0', 'spk_1']);
  const named = await callTool('identify_speakers', { sessionId: config.spokenSessionId, names: ['Quentin Quill', 'Rosa Reed'] });
  const ids = named.assignments.map((assignment) => assignment.speakerId);
  for (const id of ids) assert.match(id, uuid);
  const listed = (await callTool('list_speakers')).speakers;
  for (const speaker of listed) assert.match(speaker.speakerId, uuid, speaker.name);
  for (const assignment of named.assignments)
    assert.ok(listed.some((speaker) => speaker.speakerId === assignment.speakerId && speaker.name === assignment.name), assignment.name);
  const after = await callTool('get_transcript', { sessionId: config.spokenSessionId });
  assert.deepEqual([...new Set(after.entries.map((entry) => entry.speaker))].sort(), [...ids].sort());
  const found = await callTool('search_sessions', { query: 'Quentin' });
  assert.deepEqual(found.sessions.map((row) => row.sessionId), [config.spokenSessionId]);
  assert.ok(found.sessions[0].speakers.includes('Quentin Quill'), JSON.stringify(found.sessions[0].speakers));
  // Other spellings of the same identifier are taken in, and answered in the one form.
  const stored = config.storedSpeakerId;
  for (const spelling of [stored.toUpperCase(), `uuid:${stored}`, `{${stored}}`]) {
    const moved = await callTool('reassign_segment_speaker', { sessionId: config.spokenSessionId, segmentId: 1, speakerId: spelling });
    assert.equal(moved.speakerId, stored, spelling);
  }
  const moved = await callTool('get_transcript', { sessionId: config.spokenSessionId, limit: 1 });
  assert.equal(moved.entries[0].speaker, stored);
});

await client.close().catch(() => {});
console.log(failures === 0 ? 'all checks passed' : `${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
