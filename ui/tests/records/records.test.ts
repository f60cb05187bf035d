// The records the program sends, as its own tests write them (ctest's "record_samples" puts them into the build
// folder, named by BM_RECORD_SAMPLES), checked against the page's types by the TypeScript compiler: each
// sample becomes a value of its record type in a source compiled with the whole page. A key missing or extra,
// a value of another type or a word outside a closed union fails, and so does a lookup table by word that
// lacks a word of its union. Every word of those unions must also come up in the samples, so the page keeps
// no word the program never sends.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import ts from "typescript";
import type { Connection, Status } from "../../src/types";

const ui = join(import.meta.dirname, "..", "..");
const types_file = join(ui, "src", "types.ts");
// The compiled stand-in for the samples; it exists only in the compiler's view of the folder.
const samples_file = join(ui, "tests", "records", "samples.ts");

interface Samples {
  status: Status[];
  connections: Connection[];
}

// The closed unions and where the samples carry their words.
const UNIONS: [name: string, words: (s: Samples) => string[]][] = [
  ["LinkKind", (s) => s.status.flatMap((status) => status.links.map((link) => link.kind))],
  ["LinkHealth", (s) => s.status.flatMap((status) => status.links.map((link) => link.health))],
  ["ConnectionProto", (s) => s.connections.map((c) => c.proto)],
];

function read_samples(): Samples {
  const path = process.env.BM_RECORD_SAMPLES;
  if (!path) throw new Error("BM_RECORD_SAMPLES names the program's sample records (ctest sets it)");
  return JSON.parse(readFileSync(path, "utf8")) as Samples;
}

function samples_source(samples: Samples): string {
  return [
    'import type { Connection, Status } from "../../src/types";',
    `export const status: Status[] = ${JSON.stringify(samples.status, null, 2)};`,
    `export const connections: Connection[] = ${JSON.stringify(samples.connections, null, 2)};`,
    "",
  ].join("\n");
}

// The page's own configuration (tsconfig.json) with the samples' source added.
function compile(source: string): ts.Program {
  const config = ts.readConfigFile(join(ui, "tsconfig.json"), ts.sys.readFile);
  if (config.error) throw new Error(ts.flattenDiagnosticMessageText(config.error.messageText, "\n"));
  const parsed = ts.parseJsonConfigFileContent(config.config, ts.sys, ui);
  const host = ts.createCompilerHost(parsed.options);
  const { fileExists, readFile, getSourceFile } = host;
  host.fileExists = (file) => file === samples_file || fileExists.call(host, file);
  host.readFile = (file) => (file === samples_file ? source : readFile.call(host, file));
  host.getSourceFile = (file, language, ...rest) =>
    file === samples_file
      ? ts.createSourceFile(file, source, language)
      : getSourceFile.call(host, file, language, ...rest);
  return ts.createProgram({ rootNames: [...parsed.fileNames, samples_file], options: parsed.options, host });
}

function report(diagnostics: readonly ts.Diagnostic[]): string {
  return ts.formatDiagnostics(diagnostics, {
    getCanonicalFileName: (file) => file,
    getCurrentDirectory: () => ui,
    getNewLine: () => "\n",
  });
}

// The words of a union of string literals that types.ts exports under `name`.
function union_words(program: ts.Program, name: string): string[] {
  const file = program.getSourceFile(types_file);
  assert.ok(file, types_file);
  const alias = file.statements.find(
    (s): s is ts.TypeAliasDeclaration => ts.isTypeAliasDeclaration(s) && s.name.text === name,
  );
  assert.ok(alias, `types.ts exports no type ${name}`);
  const type = program.getTypeChecker().getTypeAtLocation(alias.name);
  const members = type.isUnion() ? type.types : [type];
  return members.map((member) => {
    assert.ok(member.isStringLiteral(), `${name} is a union of words only`);
    return member.value;
  });
}

const samples = read_samples();
const program = compile(samples_source(samples));
const diagnostics = ts.getPreEmitDiagnostics(program);

test("the samples are values of the page's record types", () => {
  assert.ok(samples.status.length > 0 && samples.connections.length > 0, "the samples hold records");
  const found = diagnostics.filter((d) => d.file?.fileName === samples_file);
  assert.equal(found.length, 0, `the program's records and the page's types differ:\n${report(found)}`);
});

test("the page compiles, its tables by word complete", () => {
  const found = diagnostics.filter((d) => d.file?.fileName !== samples_file);
  assert.equal(found.length, 0, report(found));
});

test("every word of the page's unions comes up in the samples", () => {
  for (const [name, words] of UNIONS) {
    const sent = [...new Set(words(samples))].sort();
    assert.deepEqual(sent, union_words(program, name).sort(), `${name}: the words the program sends`);
  }
});
