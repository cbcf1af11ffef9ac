// The generator's module as the tests import it.
export const TYPES_FILE: string;
export const SNAPSHOT_FILE: string;
export const REGENERATE: string;
export function generate(doc: object): string;
export function snapshotText(doc: object): string;
export function readEngineDescription(program: string): Promise<object>;
