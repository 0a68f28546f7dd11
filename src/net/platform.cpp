// The platform layer: runtime, HTTP server and client, Redis client.
