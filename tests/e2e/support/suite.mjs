// One gateway with both scripted providers for a test file, started before its tests and
// stopped after them.

import { gatewayConfig } from './config.mjs';
import { startGateway } from './gateway.mjs';
import { startProvider } from './provider.mjs';

export async function startSuite() {
  const openaiProvider = await startProvider('openai');
  const anthropicProvider = await startProvider('anthropic');
  const gateway = await startGateway(gatewayConfig(openaiProvider.url, anthropicProvider.url));
  return {
    gateway,
    openaiProvider,
    anthropicProvider,
    async stop() {
      await gateway.stop();
      await openaiProvider.close();
      await anthropicProvider.close();
    },
  };
}
