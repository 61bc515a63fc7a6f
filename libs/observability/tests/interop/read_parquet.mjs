// Reads a Parquet file with hyparquet (an independent reader) and prints its schema, row
// groups and rows as JSON; 64-bit integers are printed as decimal strings.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [root, file] = process.argv.slice(2);
const hp = await import(pathToFileURL(path.join(root, 'node_modules/hyparquet/src/node.js')).href);
const buffer = await hp.asyncBufferFromFile(file);
const metadata = await hp.parquetMetadataAsync(buffer);
const rows = await hp.parquetReadObjects({ file: buffer, utf8: true });
const out = {
  schema: metadata.schema.slice(1).map((s) => ({
    name: s.name, type: s.type, repetition: s.repetition_type, logical: s.logical_type?.type ?? null,
  })),
  num_rows: Number(metadata.num_rows),
  row_groups: metadata.row_groups.map((g) => Number(g.num_rows)),
  rows,
};
process.stdout.write(JSON.stringify(out, (k, v) => (typeof v === 'bigint' ? v.toString() : v)) + '\n');
