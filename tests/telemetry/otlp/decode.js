// Decodes one OTLP export request with the OpenTelemetry project's own generated messages
// and prints it as JSON (ids as lower-case hex, 64-bit numbers as text).
// Usage: node decode.js traces|logs|metrics FILE
'use strict';
const fs = require('fs');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const types = {
  traces: root.opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest,
  logs: root.opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest,
  metrics: root.opentelemetry.proto.collector.metrics.v1.ExportMetricsServiceRequest,
};
const type = types[process.argv[2]];
if (!type) {
  process.stderr.write('unknown signal ' + process.argv[2] + '\n');
  process.exit(2);
}
const message = type.decode(fs.readFileSync(process.argv[3]));
const object = type.toObject(message, { longs: String, enums: String, bytes: Array, defaults: false, oneofs: false });
const hex = (key, value) =>
  Array.isArray(value) && /(Id)$/.test(key) ? Buffer.from(value).toString('hex') : value;
process.stdout.write(JSON.stringify(object, hex));
