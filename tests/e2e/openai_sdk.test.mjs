// The official OpenAI SDK against the real gateway: the built-in fake model, a scripted
// OpenAI-dialect provider (tool calls, stored responses), streams in lockstep with a
// provider, and the SDK's error classes.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import OpenAI from 'openai';

import { apiKey } from './support/config.mjs';
import { startSuite } from './support/suite.mjs';

// Set before the tests run: the suite's gateway and providers, and the SDK client.
let suite, gateway, openaiProvider, anthropicProvider, client;

before(async () => {
  suite = await startSuite();
  ({ gateway, openaiProvider, anthropicProvider } = suite);
  client = new OpenAI({ apiKey, baseURL: `${gateway.url}/v1`, maxRetries: 0, timeout: 20000 });
});

after(() => suite?.stop());

const weather = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

describe('models list', () => {
  test('lists the routes, the fake model and the provider-qualified names', async () => {
    const ids = [];
    for await (const model of client.models.list()) {
      assert.equal(model.object, 'model');
      ids.push(model.id);
    }
    for (const id of ['gpt-e2e', 'limited', 'claude-direct', 'claude-via-openai', 'fake-llm']) assert.ok(ids.includes(id), `${id} in ${ids}`);
    assert.ok(ids.includes('scripted-openai/gpt-e2e'), ids.join(','));
    assert.ok(ids.includes('scripted-anthropic/claude-direct'), ids.join(','));
  });
});

describe('error objects', () => {
  test('401 for a wrong key', async () => {
    const wrong = new OpenAI({ apiKey: 'sk-wrong', baseURL: `${gateway.url}/v1`, maxRetries: 0 });
    await assert.rejects(wrong.models.list(), (err) => {
      assert.ok(err instanceof OpenAI.AuthenticationError, String(err));
      assert.equal(err.status, 401);
      assert.equal(err.error?.type ?? err.type, 'authentication_error');
      assert.match(err.message, /invalid api key/);
      return true;
    });
  });

  test('404 for a stored response the gateway never saw', async () => {
    await assert.rejects(client.responses.retrieve('resp_never_seen'), (err) => {
      assert.ok(err instanceof OpenAI.NotFoundError, String(err));
      assert.equal(err.status, 404);
      assert.equal(err.code, 'response_not_found');
      assert.equal(err.param, 'response_id');
      return true;
    });
  });

  test('404 for a model without a route', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'no-such-model', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => {
        assert.ok(err instanceof OpenAI.NotFoundError, String(err));
        assert.equal(err.code, 'model_not_found');
        assert.equal(err.param, 'model');
        return true;
      },
    );
  });

  test('400 for a request without a model', async () => {
    await assert.rejects(client.chat.completions.create({ messages: [{ role: 'user', content: 'hi' }] }), (err) => {
      assert.ok(err instanceof OpenAI.BadRequestError, String(err));
      assert.equal(err.status, 400);
      assert.equal(err.code, 'missing_required_parameter');
      return true;
    });
  });

  test('429 from the provider', async () => {
    await assert.rejects(
      client.chat.completions.create({ model: 'limited', messages: [{ role: 'user', content: 'hi' }] }),
      (err) => {
        assert.ok(err instanceof OpenAI.RateLimitError, String(err));
        assert.equal(err.status, 429);
        return true;
      },
    );
  });

  test('501 for the lifecycle calls the gateway does not route', async () => {
    const reply = await fetch(`${gateway.url}/v1/responses/resp_1/compact`, {
      method: 'POST',
      headers: { authorization: `Bearer ${apiKey}` },
    });
    assert.equal(reply.status, 501);
    assert.equal((await reply.json()).error.code, 'response_lifecycle_unsupported');
  });
});

describe('fake model', () => {
  test('chat, whole', async () => {
    const answer = await client.chat.completions.create({ model: 'fake-llm', messages: [{ role: 'user', content: 'hello' }] });
    assert.equal(answer.object, 'chat.completion');
    assert.equal(answer.model, 'fake-llm');
    assert.ok(answer.choices[0].message.content.length > 0);
    assert.ok(answer.usage.total_tokens > 0);
  });

  test('chat, streamed', async () => {
    const stream = await client.chat.completions.create({
      model: 'fake-llm',
      stream: true,
      messages: [{ role: 'user', content: 'hello' }],
    });
    let text = '';
    let finish = null;
    for await (const chunk of stream) {
      for (const choice of chunk.choices) {
        text += choice.delta?.content ?? '';
        finish = choice.finish_reason ?? finish;
      }
    }
    assert.ok(text.startsWith('Lorem ipsum'), text);
    assert.equal(finish, 'stop');
  });

  test('responses, whole and streamed', async () => {
    const whole = await client.responses.create({ model: 'fake-llm', input: 'hello' });
    assert.equal(whole.object, 'response');
    assert.ok(whole.output_text.length > 0);
    const stream = await client.responses.create({ model: 'fake-llm', input: 'hello', stream: true });
    let text = '';
    let completed = false;
    for await (const event of stream) {
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') completed = true;
    }
    assert.ok(text.length > 0);
    assert.ok(completed);
  });

  test('responses, streamed through the SDK accumulator', async () => {
    const final = await client.responses.stream({ model: 'fake-llm', input: 'hello' }).finalResponse();
    assert.equal(final.status, 'completed');
    assert.equal(final.output.length, 1);
    const text = final.output[0].content[0].text;
    assert.ok(text.startsWith('Lorem ipsum'), text);
  });

  // Without an encoding format the SDK asks for base64 and decodes 32-bit floats.
  test('embeddings, as the SDK asks by default and as floats', async () => {
    const answer = await client.embeddings.create({ model: 'fake-llm', input: ['one', 'two', 'one'] });
    assert.equal(answer.data.length, 3);
    const floats = await client.embeddings.create({ model: 'fake-llm', input: ['one', 'two', 'one'], encoding_format: 'float' });
    for (const [i, item] of answer.data.entries()) {
      assert.equal(item.embedding.length, 8);
      assert.equal(floats.data[i].embedding.length, 8);
      for (const [j, x] of item.embedding.entries()) assert.equal(x, Math.fround(floats.data[i].embedding[j]));
    }
    assert.deepEqual(answer.data[0].embedding, answer.data[2].embedding);
    assert.notDeepEqual(answer.data[0].embedding, answer.data[1].embedding);
  });

  test('images', async () => {
    const answer = await client.images.generate({ model: 'fake-llm', prompt: 'a cat', response_format: 'b64_json' });
    assert.ok(answer.data[0].b64_json.length > 0);
  });
});

describe('scripted OpenAI provider', () => {
  test('chat, whole, with the routing headers', async () => {
    const { data, response } = await client.chat.completions
      .create({ model: 'gpt-e2e', messages: [{ role: 'user', content: 'hi' }] })
      .withResponse();
    assert.equal(data.choices[0].message.content, 'Hello from the scripted provider.');
    assert.equal(response.headers.get('x-zarvex-provider'), 'scripted-openai');
    const sent = openaiProvider.seen.at(-1);
    assert.equal(sent.path, '/v1/chat/completions');
    assert.equal(sent.headers.authorization, 'Bearer up-openai-key');
  });

  test('tool calls, whole', async () => {
    const answer = await client.chat.completions.create({
      model: 'gpt-e2e',
      messages: [{ role: 'user', content: 'weather in Paris?' }],
      tools: [weather],
    });
    const call = answer.choices[0].message.tool_calls[0];
    assert.equal(answer.choices[0].finish_reason, 'tool_calls');
    assert.equal(call.function.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.function.arguments), { city: 'Paris' });
  });

  test('tool calls, streamed', async () => {
    const stream = await client.chat.completions.create({
      model: 'gpt-e2e',
      stream: true,
      messages: [{ role: 'user', content: 'weather in Paris?' }],
      tools: [weather],
    });
    let name = '';
    let args = '';
    for await (const chunk of stream) {
      for (const call of chunk.choices[0]?.delta?.tool_calls ?? []) {
        name += call.function?.name ?? '';
        args += call.function?.arguments ?? '';
      }
    }
    assert.equal(name, 'get_weather');
    assert.deepEqual(JSON.parse(args), { city: 'Paris' });
  });

  test('a stored response is retrieved and deleted through the gateway', async () => {
    const created = await client.responses.create({ model: 'gpt-e2e', input: 'remember this' });
    assert.match(created.id, /^resp_e2e_/);
    const retrieved = await client.responses.retrieve(created.id);
    assert.equal(retrieved.id, created.id);
    assert.equal(retrieved.output_text, 'Stored reply.');
    const sent = openaiProvider.seen.at(-1);
    assert.equal(sent.method, 'GET');
    assert.equal(sent.path, `/v1/responses/${created.id}`);
    assert.equal(sent.headers.authorization, 'Bearer up-openai-key');
    await client.responses.delete(created.id);
    assert.equal(openaiProvider.seen.at(-1).method, 'DELETE');
    await assert.rejects(client.responses.retrieve(created.id), (err) => {
      assert.ok(err instanceof OpenAI.NotFoundError, String(err));
      assert.equal(err.code, 'response_not_found');
      return true;
    });
  });

  test('a streamed create is stored too', async () => {
    const stream = await client.responses.create({ model: 'gpt-e2e', input: 'stream it', stream: true });
    let id = null;
    let text = '';
    for await (const event of stream) {
      if (event.type === 'response.output_text.delta') text += event.delta;
      if (event.type === 'response.completed') id = event.response.id;
    }
    assert.equal(text, 'Stored reply.');
    const retrieved = await client.responses.retrieve(id);
    assert.equal(retrieved.id, id);
  });
});

// Each provider writes a text delta only once the SDK has yielded the one before: a delta the
// gateway held back until the next event arrived would stall the stream.
describe('streams in lockstep with the provider', () => {
  async function lockstepText(model, provider) {
    const stream = await client.chat.completions.create({ model, stream: true, messages: [{ role: 'user', content: 'hi' }] });
    let text = '';
    for await (const chunk of stream) {
      const delta = chunk.choices[0]?.delta?.content;
      if (!delta) continue;
      text += delta;
      provider.yielded();
    }
    return text;
  }

  test('chat from an OpenAI-dialect provider', async () => {
    assert.equal(await lockstepText('gpt-lockstep', openaiProvider), 'Hello from the scripted provider.');
  });

  test('chat translated from an Anthropic-dialect provider', async () => {
    assert.equal(await lockstepText('claude-lockstep', anthropicProvider), 'Hello from the Anthropic provider.');
  });
});
