import { describe, expect, it } from "vitest";
import { generate } from "../../tools/gen-api-types.mjs";

const ref = (name: string) => ({ $ref: `#/components/schemas/${name}` });
const json = (schema: object) => ({ content: { "application/json": { schema } } });

// A small description with what the engine's holds: records with required, defaulted and nullable
// fields, closed sets, lists, maps, a nested record, a JSON body, a form body and an open answer.
const DOC = {
  openapi: "3.1.0",
  info: { title: "T", version: "1" },
  paths: {
    "/api/things/{tid}": {
      put: { requestBody: json(ref("ThingUpdate")), responses: { "200": json(ref("Thing")) } },
      delete: { responses: { "200": json({}) } },
    },
    "/api/things": {
      get: { responses: { "200": json({ type: "array", items: ref("Thing") }) } },
      post: { requestBody: { content: { "multipart/form-data": { schema: { type: "object" } } } }, responses: { "200": json(ref("Thing")) } },
    },
  },
  components: {
    schemas: {
      Part: { type: "object", properties: { name: { type: "string" }, size: { type: "integer", default: 0 } }, required: ["name"] },
      Thing: {
        type: "object",
        properties: {
          id: { type: "string" },
          kind: { type: "string", enum: ["a", "b"], default: "a" },
          note: { anyOf: [{ type: "string" }, { type: "null" }], default: null },
          parts: { type: "array", items: ref("Part") },
          extra: { type: "object", additionalProperties: true },
          scores: { type: "object", additionalProperties: { type: "number" } },
          "odd-name": { type: "boolean" },
        },
        required: ["id"],
      },
      ThingUpdate: {
        type: "object",
        properties: { parts: { anyOf: [{ type: "array", items: ref("Part") }, { type: "null" }] }, kind: { type: "string" } },
        required: ["kind"],
      },
    },
  },
};

describe("gen-api-types", () => {
  const out = generate(DOC);
  const block = (start: string) => out.slice(out.indexOf(start), out.indexOf("}\n", out.indexOf(start)) + 2);

  it("types an answered record with every field present", () => {
    expect(block("export interface Thing {")).toBe(
      [
        "export interface Thing {",
        "  id: string;",
        '  kind: "a" | "b";',
        "  note: string | null;",
        "  parts: Part[];",
        "  extra: Record<string, unknown>;",
        "  scores: Record<string, number>;",
        '  "odd-name": boolean;',
        "}\n",
      ].join("\n"),
    );
  });

  it("lets a request body, at any depth, leave out what its records do not require", () => {
    expect(block("export interface ThingUpdateBody {")).toBe(
      ["export interface ThingUpdateBody {", "  parts?: PartBody[] | null;", "  kind: string;", "}\n"].join("\n"),
    );
    expect(block("export interface PartBody {")).toBe(["export interface PartBody {", "  name: string;", "  size?: number;", "}\n"].join("\n"));
    expect(out).not.toContain("interface ThingBody");
  });

  it("lists every route with its body and answer", () => {
    expect(block("export interface ApiRoutes {")).toBe(
      [
        "export interface ApiRoutes {",
        '  "PUT /api/things/{tid}": { body: ThingUpdateBody; answer: Thing };',
        '  "DELETE /api/things/{tid}": { body: never; answer: unknown };',
        '  "GET /api/things": { body: never; answer: Thing[] };',
        '  "POST /api/things": { body: FormData; answer: Thing };',
        "}\n",
      ].join("\n"),
    );
  });
});
