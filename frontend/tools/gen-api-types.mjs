// Turns the engine's API description (/openapi.json) into the page's API types, src/lib/api-types.ts, and
// keeps the description it read as src/lib/openapi.json, so that building the page never needs the engine.
//
//   node tools/gen-api-types.mjs            starts the built engine, asks it, writes both files (npm run gen:api)
//   node tools/gen-api-types.mjs --check    the same, but only compares with the committed files
//   --engine PATH                           the engine program (default $KELVO_BUILD_DIR/bin/kelvo-engine,
//                                           else ../build/bin/kelvo-engine)
//
// How records become types: an answer always carries every field of its record (the engine dumps whole
// records), so every property of a record type is present. A request body may leave out what a record does
// not require, at any depth, so each record that a route takes as its body, and each record within one, also
// gets a `<Name>Body` type where only the required fields must be given.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const FRONTEND_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const TYPES_FILE = join(FRONTEND_DIR, "src/lib/api-types.ts");
export const SNAPSHOT_FILE = join(FRONTEND_DIR, "src/lib/openapi.json");
export const REGENERATE = "cd frontend && npm run gen:api (with the engine built)";

const REF_PREFIX = "#/components/schemas/";
const METHODS = ["get", "put", "post", "delete", "patch"];

const refName = (ref) => {
  if (!ref.startsWith(REF_PREFIX)) throw new Error(`Only component schemas can be referred to, not ${ref}.`);
  return ref.slice(REF_PREFIX.length);
};

const propertyKey = (name) => (/^[A-Za-z_$][\w$]*$/.test(name) ? name : JSON.stringify(name));

/**
 * The TypeScript type of a JSON schema; `indent` is the depth of the line it appears on, `form` the suffix of
 * the record types it refers to ("" for answers, "Body" within request bodies).
 */
function typeOf(schema, indent = "", form = "") {
  if (schema === true || schema === undefined || schema === null) return "unknown";
  if (schema === false) return "never";
  if (schema.$ref) return refName(schema.$ref) + form;
  if (schema.enum) return schema.enum.map((value) => JSON.stringify(value)).join(" | ");
  if (schema.anyOf || schema.oneOf) return union((schema.anyOf ?? schema.oneOf).map((part) => typeOf(part, indent, form)));
  const kinds = Array.isArray(schema.type) ? schema.type : schema.type ? [schema.type] : [];
  if (kinds.length === 0) return schema.properties ? objectType(schema, indent, form) : "unknown";
  return union(
    kinds.map((kind) => {
      switch (kind) {
        case "string":
          return "string";
        case "integer":
        case "number":
          return "number";
        case "boolean":
          return "boolean";
        case "null":
          return "null";
        case "array":
          return `${wrapped(typeOf(schema.items, indent, form))}[]`;
        case "object":
          return objectType(schema, indent, form);
        default:
          throw new Error(`Unknown schema type ${kind}.`);
      }
    }),
  );
}

const union = (types) => [...new Set(types)].join(" | ");
const wrapped = (type) => (/[|&]/.test(type) ? `(${type})` : type);

function objectType(schema, indent, form) {
  if (schema.properties) return `{\n${members(schema, indent + "  ", form)}${indent}}`;
  const extra = schema.additionalProperties;
  if (extra === false) return "Record<string, never>";
  return `Record<string, ${extra === undefined || extra === true ? "unknown" : typeOf(extra, indent, form)}>`;
}

function members(schema, indent, form) {
  const required = new Set(schema.required ?? []);
  return Object.entries(schema.properties ?? {})
    .map(([name, property]) => {
      const mark = form && !required.has(name) ? "?" : "";
      return `${indent}${propertyKey(name)}${mark}: ${typeOf(property, indent, form)};\n`;
    })
    .join("");
}

function recordInterface(name, schema, form) {
  if (schema.type !== "object" || !schema.properties) return `export type ${name + form} = ${typeOf(schema, "", form)};\n`;
  return `export interface ${name + form} {\n${members(schema, "  ", form)}}\n`;
}

/** The records `schema` refers to, directly or through others, added to `found`. */
function collectRefs(schema, schemas, found) {
  if (!schema || typeof schema !== "object") return;
  if (schema.$ref) {
    const name = refName(schema.$ref);
    if (found.has(name)) return;
    found.add(name);
    collectRefs(schemas[name], schemas, found);
    return;
  }
  for (const value of Object.values(schema)) collectRefs(value, schemas, found);
}

function jsonContent(part) {
  const content = part?.content ?? {};
  if (content["application/json"]) return { json: content["application/json"].schema ?? {} };
  if (content["multipart/form-data"]) return { form: true };
  return null;
}

/** The generated module for an API description, as text. */
export function generate(doc) {
  const schemas = doc.components?.schemas ?? {};
  const bodies = new Set();
  const routes = [];
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const method of METHODS) {
      const operation = item[method];
      if (!operation) continue;
      const given = jsonContent(operation.requestBody);
      let body = "never";
      if (given?.form) body = "FormData";
      else if (given) {
        body = typeOf(given.json, "  ", "Body");
        collectRefs(given.json, schemas, bodies);
      }
      const answer = jsonContent(operation.responses?.["200"]);
      routes.push(`  ${JSON.stringify(`${method.toUpperCase()} ${path}`)}: { body: ${body}; answer: ${answer?.json ? typeOf(answer.json, "  ") : "unknown"} };\n`);
    }
  }
  const out = [
    `// Generated from the engine's API description (src/lib/openapi.json) by tools/gen-api-types.mjs; do not edit.\n`,
    `// Regenerate with: ${REGENERATE}.\n`,
    `// ${doc.info?.title ?? ""} ${doc.info?.version ?? ""}, OpenAPI ${doc.openapi ?? ""}\n`,
  ];
  for (const [name, schema] of Object.entries(schemas)) {
    out.push("\n", recordInterface(name, schema, ""));
  }
  for (const name of Object.keys(schemas).filter((each) => bodies.has(each))) {
    out.push(
      "\n",
      `/** ${name} in a request body: the fields the engine requires, and any of the others. */\n`,
      recordInterface(name, schemas[name], "Body"),
    );
  }
  out.push(
    "\n",
    `/** Every documented route ("METHOD /path"): the body it takes and what it answers with status 200. */\n`,
    "export interface ApiRoutes {\n",
    ...routes,
    "}\n",
  );
  return out.join("");
}

/** The snapshot's text: the description as the engine gave it, laid out for reading and diffs. */
export const snapshotText = (doc) => `${JSON.stringify(doc, null, 2)}\n`;

function enginePath(args) {
  const given = args.indexOf("--engine");
  if (given >= 0) return resolve(args[given + 1] ?? "");
  const build = process.env.KELVO_BUILD_DIR ? resolve(process.env.KELVO_BUILD_DIR) : resolve(FRONTEND_DIR, "../build");
  return join(build, "bin/kelvo-engine");
}

const freePort = () =>
  new Promise((done, fail) => {
    const probe = createServer();
    probe.once("error", fail);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => done(port));
    });
  });

/** Starts `program` on a free port with an empty data folder and answers its /openapi.json. */
export async function readEngineDescription(program) {
  if (!existsSync(program)) throw new Error(`The engine is not built (${program}); run scripts/build first.`);
  const dataDir = mkdtempSync(join(tmpdir(), "kelvo-api-types-"));
  const port = await freePort();
  const child = spawn(program, [], {
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: dataDir, PORT: String(port), APP_DATA_DIR: dataDir },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let errors = "";
  child.stderr.on("data", (chunk) => {
    errors = (errors + chunk).slice(-4000);
  });
  const exited = new Promise((done) => child.once("exit", done));
  try {
    const deadline = Date.now() + 60_000;
    for (;;) {
      if (child.exitCode !== null || child.signalCode !== null) throw new Error(`The engine stopped early:\n${errors}`);
      try {
        const answer = await fetch(`http://127.0.0.1:${port}/openapi.json`);
        if (answer.ok) return await answer.json();
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`The engine did not answer on port ${port}:\n${errors}`);
      await new Promise((done) => setTimeout(done, 100));
    }
  } finally {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
    rmSync(dataDir, { recursive: true, force: true });
  }
}

async function main(args) {
  const doc = await readEngineDescription(enginePath(args));
  const wanted = [
    [TYPES_FILE, generate(doc)],
    [SNAPSHOT_FILE, snapshotText(doc)],
  ];
  if (!args.includes("--check")) {
    for (const [file, text] of wanted) writeFileSync(file, text);
    return 0;
  }
  const stale = wanted.filter(([file, text]) => !existsSync(file) || readFileSync(file, "utf8") !== text);
  if (stale.length === 0) return 0;
  console.error(
    `The page's API types do not match the engine's /openapi.json: ${stale.map(([file]) => file).join(", ")} ` +
      `would change.\nRegenerate with: ${REGENERATE}, then review and commit the changes.`,
  );
  return 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).then(
    (status) => process.exit(status),
    (failure) => {
      console.error(failure instanceof Error ? failure.message : failure);
      process.exit(1);
    },
  );
}
