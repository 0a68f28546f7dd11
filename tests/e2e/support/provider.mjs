// Scripted providers on loopback that speak the OpenAI and Anthropic wire formats, whole and
// streamed (at once, or one text delta at a time in lockstep with the SDK), and record every
// request they get (method, path with query, headers, body).

import { createServer } from 'node:http';

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

// The text deltas the SDK under test has yielded, for a provider that writes each delta
// only once the one before has come out of the SDK.
function deltaGate() {
  let yielded = 0;
  let wake = null;
  return {
    restart() {
      yielded = 0;
    },
    yielded() {
      yielded += 1;
      wake?.();
    },
    // True once `count` deltas were yielded; false after 10 s without one.
    async reached(count) {
      while (yielded < count) {
        const woken = await new Promise((resolve) => {
          const timer = setTimeout(() => resolve(false), 10000);
          wake = () => {
            clearTimeout(timer);
            resolve(true);
          };
        });
        wake = null;
        if (!woken) return false;
      }
      return true;
    },
  };
}

// Each event in a chunk of its own; after a text delta, the next only once the SDK has
// yielded it. The connection is dropped when that does not happen within the gate's bound.
async function lockstepSse(res, events, isDelta, gate) {
  gate.restart();
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  let deltas = 0;
  for (const [event, data] of events) {
    res.write(`${event ? `event: ${event}\n` : ''}data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
    if (!isDelta(event, data)) continue;
    deltas += 1;
    if (!(await gate.reached(deltas))) return res.destroy();
  }
  res.end();
}

const isChatDelta = (event, data) => Boolean(data?.choices?.[0]?.delta?.content);
const isMessagesDelta = (event) => event === 'content_block_delta';

function json(res, status, body, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
}

const created = 1766000000;

// ---- the OpenAI dialect -------------------------------------------------------------------

function chatCompletion(body) {
  const model = body.model;
  const toolCall = Array.isArray(body.tools) && body.tools.length > 0;
  const message = toolCall
    ? {
        role: 'assistant',
        content: null,
        tool_calls: [
          { id: 'call_1', type: 'function', function: { name: body.tools[0].function.name, arguments: '{"city":"Paris"}' } },
        ],
      }
    : { role: 'assistant', content: 'Hello from the scripted provider.' };
  if (!body.stream) {
    return {
      whole: {
        id: 'chatcmpl-1',
        object: 'chat.completion',
        created,
        model,
        choices: [{ index: 0, message, finish_reason: toolCall ? 'tool_calls' : 'stop' }],
        usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 },
      },
    };
  }
  const chunk = (delta, finish = null, extra = {}) => ({
    id: 'chatcmpl-1',
    object: 'chat.completion.chunk',
    created,
    model,
    choices: [{ index: 0, delta, finish_reason: finish }],
    ...extra,
  });
  const events = [[null, chunk({ role: 'assistant', content: '' })]];
  if (toolCall) {
    events.push([null, chunk({ tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: body.tools[0].function.name, arguments: '' } }] })]);
    events.push([null, chunk({ tool_calls: [{ index: 0, function: { arguments: '{"city":' } }] })]);
    events.push([null, chunk({ tool_calls: [{ index: 0, function: { arguments: '"Paris"}' } }] })]);
    events.push([null, chunk({}, 'tool_calls')]);
  } else {
    for (const piece of ['Hello', ' from', ' the', ' scripted', ' provider.']) events.push([null, chunk({ content: piece })]);
    events.push([null, chunk({}, 'stop')]);
  }
  events.push([null, { id: 'chatcmpl-1', object: 'chat.completion.chunk', created, model, choices: [], usage: { prompt_tokens: 5, completion_tokens: 7, total_tokens: 12 } }]);
  events.push([null, '[DONE]']);
  return { events };
}

function responseObject(id, model, text) {
  return {
    id,
    object: 'response',
    created_at: created,
    status: 'completed',
    model,
    output: [
      { type: 'message', id: `msg_${id}`, status: 'completed', role: 'assistant', content: [{ type: 'output_text', text, annotations: [] }] },
    ],
    usage: { input_tokens: 4, output_tokens: 6, total_tokens: 10 },
  };
}

// ---- the Anthropic dialect ----------------------------------------------------------------

function anthropicMessage(body) {
  const text = 'Hello from the Anthropic provider.';
  const usage = { input_tokens: 9, output_tokens: 6 };
  const message = { id: 'msg_01', type: 'message', role: 'assistant', model: body.model, stop_reason: 'end_turn', stop_sequence: null };
  if (!body.stream) return { whole: { ...message, content: [{ type: 'text', text }], usage } };
  return {
    events: [
      ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage: { input_tokens: 9, output_tokens: 1 } } }],
      ['content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'Hello from' } }],
      ['content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: ' the Anthropic provider.' } }],
      ['content_block_stop', { type: 'content_block_stop', index: 0 }],
      ['message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 6 } }],
      ['message_stop', { type: 'message_stop' }],
    ],
  };
}

// A provider of `dialect` ("openai" or "anthropic"). `seen` lists what it received. A
// stream asked for the model "lockstep" goes one text delta at a time: the test calls
// `yielded()` as the SDK yields each.
export async function startProvider(dialect) {
  const seen = [];
  const gate = deltaGate();
  const stored = new Map();  // response id -> response object
  let counter = 0;
  const server = createServer((req, res) => {
    let raw = '';
    req.on('data', (c) => {
      raw += c;
    });
    req.on('end', () => {
      const entry = { method: req.method, path: req.url, headers: req.headers, body: raw };
      seen.push(entry);
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {
        return json(res, 400, { error: { message: 'not json', type: 'invalid_request_error' } });
      }
      const path = req.url.split('?')[0];
      if (dialect === 'anthropic') {
        if (req.method === 'POST' && path === '/v1/messages') {
          const answer = anthropicMessage(body);
          if (answer.whole) return json(res, 200, answer.whole);
          if (body.model === 'lockstep') return lockstepSse(res, answer.events, isMessagesDelta, gate);
          return sse(res, answer.events);
        }
        return json(res, 404, { type: 'error', error: { type: 'not_found_error', message: 'no such path' } });
      }
      if (req.method === 'POST' && path === '/v1/chat/completions') {
        if (body.model === 'limited-upstream') {
          return json(res, 429, { error: { message: 'slow down', type: 'rate_limit_error', code: 'rate_limit_exceeded' } }, { 'retry-after': '1' });
        }
        const answer = chatCompletion(body);
        if (answer.whole) return json(res, 200, answer.whole);
        if (body.model === 'lockstep') return lockstepSse(res, answer.events, isChatDelta, gate);
        return sse(res, answer.events);
      }
      if (req.method === 'POST' && path === '/v1/responses') {
        counter += 1;
        const id = `resp_e2e_${counter}`;
        const response = responseObject(id, body.model, 'Stored reply.');
        stored.set(id, response);
        if (!body.stream) return json(res, 200, response);
        const inProgress = { ...response, status: 'in_progress', output: [] };
        return sse(res, [
          ['response.created', { type: 'response.created', sequence_number: 0, response: inProgress }],
          ['response.output_text.delta', { type: 'response.output_text.delta', sequence_number: 1, item_id: `msg_${id}`, output_index: 0, content_index: 0, delta: 'Stored', logprobs: [] }],
          ['response.output_text.delta', { type: 'response.output_text.delta', sequence_number: 2, item_id: `msg_${id}`, output_index: 0, content_index: 0, delta: ' reply.', logprobs: [] }],
          ['response.completed', { type: 'response.completed', sequence_number: 3, response }],
        ]);
      }
      const lifecycle = path.match(/^\/v1\/responses\/([^/]+)$/);
      if (lifecycle) {
        const id = decodeURIComponent(lifecycle[1]);
        const response = stored.get(id);
        if (!response) return json(res, 404, { error: { message: `No response with id '${id}'.`, type: 'invalid_request_error', code: null } });
        if (req.method === 'GET') return json(res, 200, response, { 'x-upstream-request-id': 'up-1' });
        if (req.method === 'DELETE') {
          stored.delete(id);
          return json(res, 200, { id, object: 'response.deleted', deleted: true });
        }
      }
      return json(res, 404, { error: { message: 'no such path', type: 'invalid_request_error' } });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    yielded: () => gate.yielded(),
    close: () => new Promise((r) => server.close(r)),
  };
}
