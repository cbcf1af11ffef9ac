import { AxiosError, AxiosHeaders } from "axios";
import { describe, expect, it } from "vitest";
import { apiErrorText } from "@/lib/errors";

const answered = (status: number, data: unknown) =>
  new AxiosError(`Request failed with status code ${status}`, "ERR_BAD_REQUEST", undefined, undefined, {
    status,
    statusText: "",
    data,
    headers: {},
    config: { headers: new AxiosHeaders() },
  });

describe("apiErrorText", () => {
  it.each<[string, unknown, string]>([
    ["a detail sentence", answered(400, { detail: "Upload panels first" }), "Upload panels first"],
    ["validation problems", answered(422, { detail: [{ msg: "Field required" }, { msg: "Too long" }] }), "Field required. Too long"],
    ["a problem without msg", answered(422, { detail: [{ loc: ["body"] }, { msg: "Too long" }] }), ". Too long"],
    ["an empty problem list", answered(422, { detail: [] }), ""],
    ["a detail object", answered(500, { detail: { reason: "x" } }), "Request failed with status code 500"],
    ["a body without detail", answered(404, "Not Found"), "Request failed with status code 404"],
    ["a shell sentence", "A Save As dialog is already open.", "A Save As dialog is already open."],
    ["a network failure", new Error("Network Error"), "Network Error"],
    ["an empty text", "", "Something went wrong."],
    ["an error without message", new Error(""), "Something went wrong."],
    ["nothing", undefined, "Something went wrong."],
    ["null", null, "Something went wrong."],
  ])("%s", (_name, error, text) => {
    expect(apiErrorText(error)).toBe(text);
  });
});
