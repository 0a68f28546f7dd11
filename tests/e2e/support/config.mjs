// The bootstrap configuration of the suite: one virtual key, no retries, and routes to the
// two scripted providers (OpenAI and Anthropic dialects), two of them to their lockstep
// streams.

export const apiKey = 'sk-e2e-key';

export function gatewayConfig(openaiUrl, anthropicUrl) {
  return `
[server]
require_auth = true
key_pepper = "e2e"

[retry]
max_retries = 0

[[virtual_keys]]
key = "${apiKey}"

[[providers]]
name = "scripted-openai"
kind = "openai"
api_base = "${openaiUrl}"
api_key = "up-openai-key"

[[providers]]
name = "scripted-anthropic"
kind = "anthropic"
api_base = "${anthropicUrl}"
api_key = "up-anthropic-key"

[[routes]]
model = "gpt-e2e"
targets = [{ provider = "scripted-openai" }]

[[routes]]
model = "limited"
targets = [{ provider = "scripted-openai", model = "limited-upstream" }]

[[routes]]
model = "claude-direct"
targets = [{ provider = "scripted-anthropic" }]

[[routes]]
model = "claude-via-openai"
targets = [{ provider = "scripted-openai", model = "gpt-e2e" }]

[[routes]]
model = "gpt-lockstep"
targets = [{ provider = "scripted-openai", model = "lockstep" }]

[[routes]]
model = "claude-lockstep"
targets = [{ provider = "scripted-anthropic", model = "lockstep" }]
`;
}
