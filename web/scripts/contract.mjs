// Writes src/lib/contract.ts from ../contract/wire.json, the one list of the
// back end's commands, reply records and events. `node scripts/contract.mjs`
// rewrites the file; a test checks the committed file is what this writes.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const SCHEMA_PATH = resolve(here, '../../contract/wire.json');
export const OUTPUT_PATH = resolve(here, '../src/lib/contract.ts');

const quote = (s) => `'${s.replace(/\\/g, '\\\\').replace(/'/g, "\\'")}'`;

// A record's or named type's name in a type becomes its generated type; a
// quoted literal ('found') stays as it is.
function typeText(type, records) {
  return type.replace(/'[^']*'|[A-Za-z][A-Za-z0-9]*/g, (word) => (word in records ? `${word}Wire` : word));
}

// A named type: TypeScript text (a tuple), or a union of record shapes.
function namedTypeText(type, records) {
  if (typeof type === 'string') return typeText(type, records);
  return type
    .map((shape) => {
      const fields = Object.entries(shape).map(([key, t]) => `${quote(key)}: ${typeText(t, records)}`);
      return `{ ${fields.join('; ')} }`;
    })
    .join('\n  | ');
}

function argsText(args, records) {
  const entries = Object.entries(args);
  if (entries.length === 0) return 'Record<string, never>';
  const fields = entries.map(([key, type]) => {
    const optional = key.endsWith('?');
    const name = optional ? key.slice(0, -1) : key;
    const t = typeText(type, records);
    return optional ? `${quote(name)}?: ${t} | null` : `${quote(name)}: ${t}`;
  });
  return `{ ${fields.join('; ')} }`;
}

// A command's reply is "unknown" until the schema types it.
function commandsText(title, commands, records) {
  const lines = Object.entries(commands).map(
    ([name, c]) =>
      `  ${quote(name)}: { args: ${argsText(c.args, records)}; reply: ${typeText(c.reply ?? 'unknown', records)} };`,
  );
  return `export interface ${title} {\n${lines.join('\n')}\n}\n`;
}

/** The text of src/lib/contract.ts for one schema. */
export function generate(schema) {
  const { commands, unbuilt, events } = schema;
  const types = schema.types ?? {};
  // Names a type may use: the records and the named types.
  const records = { ...schema.records, ...types };
  const out = [
    '// Generated from contract/wire.json by scripts/contract.mjs: edit the schema, not this file.',
    '',
  ];
  for (const [name, fields] of Object.entries(schema.records)) {
    const lines = Object.entries(fields).map(([key, type]) => `  ${quote(key)}: ${typeText(type, records)};`);
    out.push(`export interface ${name}Wire {\n${lines.join('\n')}\n}\n`);
    out.push(`export const ${name}Keys = [${Object.keys(fields).map(quote).join(', ')}] as const;\n`);
  }
  for (const [name, type] of Object.entries(types)) {
    out.push(`export type ${name}Wire =\n  | ${namedTypeText(type, records)};\n`);
  }
  out.push('/** Every command the back end defines, by name, with its arguments and reply. */');
  out.push(commandsText('Commands', commands, records));
  out.push('/** Commands the page calls that the back end does not define yet; they fail with "not found". */');
  out.push(commandsText('UnbuiltCommands', unbuilt, records));
  out.push('export type CommandName = keyof Commands | keyof UnbuiltCommands;');
  for (const part of ['args', 'reply']) {
    const type = part === 'args' ? 'CommandArgs' : 'CommandReply';
    out.push(`export type ${type}<K extends CommandName> = K extends keyof Commands`);
    out.push(`  ? Commands[K]['${part}']`);
    out.push('  : K extends keyof UnbuiltCommands');
    out.push(`    ? UnbuiltCommands[K]['${part}']`);
    out.push('    : never;');
  }
  out.push('');
  const eventLines = Object.entries(events).map(([name, type]) => `  ${quote(name)}: ${typeText(type, records)};`);
  out.push('/** Every event the back end sends, by name, with its payload. */');
  out.push(`export interface Events {\n${eventLines.join('\n')}\n}\n`);
  out.push('export type EventName = keyof Events;');
  return out.join('\n') + '\n';
}

export function readSchema() {
  return JSON.parse(readFileSync(SCHEMA_PATH, 'utf8'));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  writeFileSync(OUTPUT_PATH, generate(readSchema()));
}
