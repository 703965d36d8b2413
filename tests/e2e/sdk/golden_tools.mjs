// The tools luma lists, in order, read from the golden tools/list of the unit tests
// (tests/fixtures/golden/tools_list.json): the one list that the end-to-end scripts check a
// server's tools/list against, so that a new tool is named once, in the golden file.
import { readFileSync } from "node:fs";

const golden = new URL("../../fixtures/golden/tools_list.json", import.meta.url);
export const listedTools = JSON.parse(readFileSync(golden, "utf8")).result.tools.map((t) => t.name);
