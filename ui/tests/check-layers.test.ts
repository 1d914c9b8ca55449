import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import {
  checkTree,
  cppFunctions,
  cppIncludes,
  typescriptFunctions,
  typescriptImports,
  type Tree,
} from "../scripts/check-layers.mjs";

let base = "";
afterEach(() => rmSync(base, { recursive: true, force: true }));

function treeOf(files: Record<string, string>, exceptions: Partial<Tree> = {}): Tree {
  base = mkdtempSync(join(tmpdir(), "qb-layers-"));
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(base, "t", path)), { recursive: true });
    writeFileSync(join(base, "t", path), text);
  }
  return {
    root: "t",
    layers: [["low"], ["mid", "peer"], ["top"], ["main.ts"]],
    sources: /\.tsx?$/,
    imports: typescriptImports,
    functions: typescriptFunctions,
    longFiles: [],
    longFunctions: [],
    ...exceptions,
  };
}

/** A function whose declaration spans `lines` lines. */
const functionOf = (name: string, lines: number) => `export function ${name}() {\n${"  void 0;\n".repeat(lines - 2)}}\n`;

describe("check-layers", () => {
  it("passes imports down and within a folder, and names each that runs up, sideways or out", () => {
    const tree = treeOf({
      "low/a.ts": 'import { b } from "../mid/b";\nimport { c } from "./c";\nexport const a = 1;\n',
      "low/c.ts": 'import { h } from "preact";\nexport const c = h;\n',
      "mid/b.ts": 'import { a } from "../low/a";\nexport * from "../peer/d";\n',
      "peer/d.ts": 'export const d = import("../top/e");\n',
      "top/e.ts": 'import "../low/c";\nimport type { X } from "../../elsewhere/x";\nimport { f } from "../stray/f";\n',
      "stray/f.ts": "export const f = 1;\n",
      "main.ts": 'import "./top/e";\nimport "./mid/b";\n',
    });
    expect(checkTree(tree, base)).toEqual([
      "t/low/a.ts:1: low imports mid/b, a layer above",
      "t/mid/b.ts:2: mid imports peer/d, a peer",
      "t/peer/d.ts:1: peer imports top/e, a layer above",
      "t/stray/f.ts: stray is in no layer of t",
      "t/top/e.ts:2: imports ../elsewhere/x, outside t",
      "t/top/e.ts:3: imports stray/f, in no layer",
    ]);
  });

  it("names a file over 700 lines and a function over 120, unless the tree excepts them", () => {
    const files = {
      "low/long.ts": `${functionOf("fits", 120)}${functionOf("tooLong", 121)}${"// filler\n".repeat(459)}`,
      "low/style.css": "a {}\n".repeat(701),
      "mid/arrows.tsx": `export const Shown = () => {\n${"  void 0;\n".repeat(119)}  return <i />;\n};\n`,
    };
    expect(checkTree(treeOf(files), base)).toEqual([
      "t/low/long.ts:121: tooLong is 121 lines, over 120",
      "t/low/style.css: 701 lines, over 700",
      "t/mid/arrows.tsx:1: Shown is 122 lines, over 120",
    ]);
    rmSync(base, { recursive: true, force: true });
    const excepted = treeOf(files, { longFiles: ["low/style.css"], longFunctions: ["low/long.ts:tooLong"] });
    expect(checkTree(excepted, base)).toEqual(["t/mid/arrows.tsx:1: Shown is 122 lines, over 120"]);
  });

  it("reads a C++ tree's includes as the compiler finds them, and its function bodies by their braces", () => {
    const body = (lines: number) => "  int x = 0;\n".repeat(lines - 2);
    const tree = treeOf(
      {
        "low/a.hpp": '#include "mid/b.hpp"\n#include "c.hpp"\n#include <vector>\n#include "generated.hpp"\n',
        "low/c.hpp": "#pragma once\n",
        "mid/b.hpp": '#include "low/c.hpp"\n  #  include "peer/d.hpp"\n',
        "peer/d.hpp": "",
        "top/e.cpp": [
          '#include "top/e.hpp"',
          "// void commented() {",
          'const char* text = "} {";',
          "const long big = 1'000'000;",
          `int Engine::fits(int a) const noexcept {\n  if (a) {\n  }\n${body(118)}}`,
          `auto Engine::tooLong() -> int {\n  auto f = [&](int b) {\n${body(121)}  };\n  for (;;) {\n  }\n}`,
          "struct S {",
          "  int v{1};",
          "};",
          "",
        ].join("\n"),
        "top/e.hpp": "",
      },
      { sources: /\.(cpp|hpp)$/, imports: cppIncludes, functions: cppFunctions },
    );
    expect(checkTree(tree, base)).toEqual([
      "t/low/a.hpp:1: low imports mid/b.hpp, a layer above",
      "t/mid/b.hpp:2: mid imports peer/d.hpp, a peer",
      "t/top/e.cpp:125: Engine::tooLong is 125 lines, over 120",
      "t/top/e.cpp:126: a lambda is 121 lines, over 120",
    ]);
  });
});
