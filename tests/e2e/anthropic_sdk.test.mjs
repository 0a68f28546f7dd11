// The official Anthropic SDK against the real gateway: messages whole and streamed, from an
// Anthropic-dialect provider and translated from an OpenAI-dialect one (also in lockstep
// with the provider), and its errors.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import Anthropic from '@anthropic-ai/sdk';

import { apiKey } from './support/config.mjs';
import { startSuite } from './support/suite.mjs';

// Set before the tests run: the suite's gateway and providers, and the SDK client.
let suite, gateway, openaiProvider, anthropicProvider, client;

before(async () => {
  suite = await startSuite();
  ({ gateway, openaiProvider, anthropicProvider } = suite);
  client = new Anthropic({ apiKey, baseURL: gateway.url, maxRetries: 0, timeout: 20000 });
});

after(() => suite?.stop());

const ask = { max_tokens: 64, messages: [{ role: 'user', content: 'Say hello.' }] };

async function streamedText(model) {
  const stream = client.messages.stream({ model, ...ask });
  let text = '';
  stream.on('text', (delta) => {
    text += delta;
  });
  const final = await stream.finalMessage();
  return { text, final };
}

describe('Anthropic-dialect provider', () => {
  test('messages, whole', async () => {
    const message = await client.messages.create({ model: 'claude-direct', ...ask });
    assert.equal(message.type, 'message');
    assert.equal(message.content[0].text, 'Hello from the Anthropic provider.');
    assert.equal(message.stop_reason, 'end_turn');
    const sent = anthropicProvider.seen.at(-1);
    assert.equal(sent.path, '/v1/messages');
    assert.equal(sent.headers['x-api-key'], 'up-anthropic-key');
  });

  test('messages, streamed', async () => {
    const { text, final } = await streamedText('claude-direct');
    assert.equal(text, 'Hello from the Anthropic provider.');
    assert.equal(final.stop_reason, 'end_turn');
  });
});

describe('translated from an OpenAI-dialect provider', () => {
  test('messages, whole', async () => {
    const message = await client.messages.create({ model: 'claude-via-openai', ...ask });
    assert.equal(message.type, 'message');
    assert.equal(message.role, 'assistant');
    assert.equal(message.content[0].type, 'text');
    assert.equal(message.content[0].text, 'Hello from the scripted provider.');
    assert.equal(message.stop_reason, 'end_turn');
    assert.equal(openaiProvider.seen.at(-1).path, '/v1/chat/completions');
  });

  test('messages, streamed', async () => {
    const { text, final } = await streamedText('claude-via-openai');
    assert.equal(text, 'Hello from the scripted provider.');
    assert.equal(final.stop_reason, 'end_turn');
  });
});

// Each provider writes a text delta only once the SDK has yielded the one before: a delta the
// gateway held back until the next event arrived would stall the stream.
describe('streams in lockstep with the provider', () => {
  async function lockstepText(model, provider) {
    let text = '';
    for await (const event of client.messages.stream({ model, ...ask })) {
      if (event.type !== 'content_block_delta' || event.delta.type !== 'text_delta') continue;
      text += event.delta.text;
      provider.yielded();
    }
    return text;
  }

  test('messages from an Anthropic-dialect provider', async () => {
    assert.equal(await lockstepText('claude-lockstep', anthropicProvider), 'Hello from the Anthropic provider.');
  });

  test('messages translated from an OpenAI-dialect provider', async () => {
    assert.equal(await lockstepText('gpt-lockstep', openaiProvider), 'Hello from the scripted provider.');
  });
});

describe('fake model', () => {
  test('messages, whole and streamed', async () => {
    const whole = await client.messages.create({ model: 'fake-llm', ...ask });
    assert.ok(whole.content[0].text.startsWith('Lorem ipsum'));
    const { text } = await streamedText('fake-llm');
    assert.ok(text.startsWith('Lorem ipsum'), text);
  });
});

describe('error objects', () => {
  test('401 for a wrong key', async () => {
    const wrong = new Anthropic({ apiKey: 'sk-wrong', baseURL: gateway.url, maxRetries: 0 });
    await assert.rejects(wrong.messages.create({ model: 'claude-direct', ...ask }), (err) => {
      assert.ok(err instanceof Anthropic.AuthenticationError, String(err));
      assert.equal(err.status, 401);
      return true;
    });
  });

  test('404 for a model without a route', async () => {
    await assert.rejects(client.messages.create({ model: 'no-such-model', ...ask }), (err) => {
      assert.ok(err instanceof Anthropic.NotFoundError, String(err));
      assert.equal(err.status, 404);
      return true;
    });
  });
});
