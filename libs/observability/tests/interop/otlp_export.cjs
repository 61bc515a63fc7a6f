// Sends spans to our receiver with the published OTLP/HTTP protobuf exporter and prints the
// export result as JSON. Arguments: node_modules root, endpoint URL, bearer token, span count.
const path = require('path');
const { createRequire } = require('module');

const [root, url, token, countText] = process.argv.slice(2);
const req = createRequire(path.join(root, 'package.json'));
const { BasicTracerProvider, SimpleSpanProcessor, InMemorySpanExporter } = req('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = req('@opentelemetry/exporter-trace-otlp-proto');
const { resourceFromAttributes } = req('@opentelemetry/resources');

const memory = new InMemorySpanExporter();
const provider = new BasicTracerProvider({
  resource: resourceFromAttributes({ 'service.name': 'interop-agent' }),
  spanProcessors: [new SimpleSpanProcessor(memory)],
});
const tracer = provider.getTracer('interop');
const count = Number(countText || '2');

// 2026-01-01T00:00:00.250Z start, 1.5 s long.
const chat = tracer.startSpan('chat model-x', {
  startTime: [1767225600, 250000000],
  attributes: {
    'gen_ai.operation.name': 'chat',
    'gen_ai.response.model': 'model-x',
    'gen_ai.conversation.id': 'conv-1',
    'gen_ai.usage.input_tokens': 11,
    'gen_ai.usage.output_tokens': 22,
  },
});
chat.end([1767225601, 750000000]);
for (let i = 1; i < count; i++) {
  const tool = tracer.startSpan('execute_tool', {
    startTime: [1767225602, 0],
    attributes: {
      'gen_ai.operation.name': 'execute_tool',
      'gen_ai.tool.name': `tool-${i}`,
      'gen_ai.tool.call.arguments': '{"auth":"Bearer s3cr3t"}',
    },
  });
  tool.setStatus({ code: 2, message: 'failed' });
  tool.end([1767225602, 40000000]);
}

const exporter = new OTLPTraceExporter({ url, headers: { Authorization: `Bearer ${token}` } });
const spans = memory.getFinishedSpans();
const started = process.hrtime.bigint();
exporter.export(spans, (result) => {
  const ns = Number(process.hrtime.bigint() - started);
  process.stdout.write(JSON.stringify({ code: result.code, error: result.error ? String(result.error) : null, spans: spans.length, ns }) + '\n');
  exporter.shutdown().then(() => process.exit(0));
});
