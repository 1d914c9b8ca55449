#!/usr/bin/env node
// Checks the shape of the source trees: every import points into its own folder or a
// layer below it, no file is longer than 700 lines and no function longer than 120,
// except where a tree names the exception.
// Usage: node ui/scripts/check-layers.mjs [ROOT …]   (ROOT as in the table, e.g. ui/src;
// no ROOT checks every tree). Prints one line per fault; exits 1 when there is any.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, normalize, relative, sep } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import ts from "typescript";

export const maxFileLines = 700;
export const maxFunctionLines = 120;

/** The imports of a TypeScript file that name a file of this tree, relative to the tree. */
export function typescriptImports(text, file) {
  return ts
    .preProcessFile(text, true, true)
    .importedFiles.filter(({ fileName }) => fileName.startsWith("."))
    .map(({ fileName, pos }) => ({
      target: normalize(join(dirname(file), fileName)),
      line: lineOf(text, pos),
    }));
}

/** Every function of a TypeScript file (declarations, expressions, arrows, methods) with its lines. */
export function typescriptFunctions(text, file) {
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, ts.ScriptKind.TSX);
  const found = [];
  const visit = (node) => {
    if (ts.isFunctionLike(node) && "body" in node && node.body) {
      const first = source.getLineAndCharacterOfPosition(node.getStart(source)).line + 1;
      const last = source.getLineAndCharacterOfPosition(node.getEnd()).line + 1;
      found.push({ name: functionName(node, source), line: first, lines: last - first + 1 });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

/**
 * The quoted includes of a C++ file that name a file of this tree (`rootFolder`, the
 * tree on disk), relative to the tree: looked up beside the file first, then from the
 * tree's root, as the compiler does. An include found in neither is not this tree's.
 */
export function cppIncludes(text, file, rootFolder) {
  const found = [];
  text.split("\n").forEach((line, index) => {
    const include = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
    if (!include) return;
    const beside = normalize(join(dirname(file), include[1]));
    const target = [beside, normalize(include[1])].find((path) => existsSync(join(rootFolder, path)));
    if (target !== undefined) found.push({ target, line: index + 1 });
  });
  return found;
}

/** The text with comments, string and character literals and preprocessor lines blanked, lines kept. */
function cppCode(text) {
  let out = "";
  let at = 0;
  const blank = (part) => part.replace(/[^\n]/g, " ");
  while (at < text.length) {
    const rest = text.slice(at);
    const raw = /^R"([^(\s]*)\(/.exec(rest);
    let end = -1;
    if (rest.startsWith("//")) end = text.indexOf("\n", at);
    else if (rest.startsWith("/*")) end = text.indexOf("*/", at + 2) + 2;
    else if (raw) end = text.indexOf(`)${raw[1]}"`, at) + raw[1].length + 2;
    else if (text[at] === '"' || (text[at] === "'" && !/[0-9A-Za-z_]/.test(text[at - 1] ?? ""))) {
      end = at + 1;
      while (end < text.length && text[end] !== text[at] && text[end] !== "\n") end += text[end] === "\\" ? 2 : 1;
      end += 1;
    } else if (text[at] === "#" && /(^|\n)[ \t]*$/.test(text.slice(Math.max(0, at - 200), at))) {
      end = at;
      while (end < text.length && text[end] !== "\n") end += text[end] === "\\" ? 2 : 1;
    }
    if (end === -1 || end <= at) {
      if (end === -1 && (rest.startsWith("//") || rest.startsWith("/*"))) end = text.length;
      else {
        out += text[at];
        at += 1;
        continue;
      }
    }
    out += blank(text.slice(at, end));
    at = end;
  }
  return out;
}

const notFunctions = new Set(["if", "for", "while", "switch", "catch", "return", "sizeof", "decltype", "alignas", "requires"]);

/**
 * Every function body of a C++ file, found by a brace-depth scan: a brace after a
 * closing parenthesis (and qualifiers such as const, noexcept, override or a trailing
 * return type) opens a function or a lambda, unless a control statement owns the
 * parenthesis. Its lines run from the line of its parameter list to its closing brace.
 */
export function cppFunctions(text) {
  const code = cppCode(text);
  const lineAt = (position) => lineOf(code, position);
  const found = [];
  const open = [];
  let headStart = 0;
  for (let at = 0; at < code.length; at += 1) {
    const c = code[at];
    if (c === ";") headStart = at + 1;
    else if (c === "}") {
      const body = open.pop();
      if (body) found.push({ name: body.name, line: body.line, lines: lineAt(at) - body.line + 1 });
      headStart = at + 1;
    } else if (c === "{") {
      open.push(functionHead(code.slice(headStart, at), headStart, lineAt));
      headStart = at + 1;
    }
  }
  return found.sort((a, b) => a.line - b.line);
}

function functionHead(head, offset, lineAt) {
  const qualifiers = /\)\s*((const|noexcept|override|final|mutable|volatile|&|&&)\s*|->[^{}();]*)*$/.exec(head);
  if (!qualifiers) return null;
  let depth = 0;
  let at = qualifiers.index;
  for (; at >= 0; at -= 1) {
    if (head[at] === ")") depth += 1;
    else if (head[at] === "(") depth -= 1;
    if (depth === 0) break;
  }
  if (at < 0) return null;
  const before = head.slice(0, at).trimEnd();
  if (before.endsWith("]")) return { name: "a lambda", line: lineAt(offset + at) };
  const name = /([A-Za-z_~][\w:~]*(operator\s*\S+)?)$/.exec(before);
  if (!name || notFunctions.has(name[1])) return null;
  return { name: name[1], line: lineAt(offset + at) };
}

function functionName(node, source) {
  if (node.name) return node.name.getText(source);
  const holder = node.parent;
  if (holder && (ts.isVariableDeclaration(holder) || ts.isPropertyAssignment(holder))) return holder.name.getText(source);
  return "a function";
}

/**
 * The trees, with their layers from the ground up. A file's layer is the first folder
 * of its path in the tree (or its name, for a file at the top); the folders of one row
 * are peers, which import nothing of each other.
 */
export const trees = [
  {
    root: "ui/src",
    layers: [
      ["bridge", "styles"],
      ["lib"],
      ["widgets"],
      ["list", "details", "dialogs", "player"],
      ["app"],
      ["main.tsx"],
    ],
    sources: /\.tsx?$/,
    imports: typescriptImports,
    functions: typescriptFunctions,
    longFiles: ["styles/app.css"],
    longFunctions: [],
  },
  {
    root: "src",
    layers: [
      ["support"],
      ["storage", "config"],
      ["shell"],
      ["open_sources"],
      ["engine"],
      ["media_stream", "torrent_creator"],
      ["commands"],
      ["app"],
      ["main.cpp"],
    ],
    sources: /\.(cpp|hpp)$/,
    imports: cppIncludes,
    functions: cppFunctions,
    longFiles: ["support/url.cpp", "support/json_reader.cpp"],
    // The URL parser's state machine: one loop over the input, a case per state.
    longFunctions: ["support/url.cpp:UrlParser::run"],
  },
];

function lineOf(text, position) {
  let line = 1;
  for (let at = text.indexOf("\n"); at !== -1 && at < position; at = text.indexOf("\n", at + 1)) line += 1;
  return line;
}

function filesBelow(folder) {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath, entry.name));
}

const layerName = (path) => path.split(sep)[0];

/** The faults of one tree whose root lies in `base`: one line each, `path:line: what`. */
export function checkTree(tree, base) {
  const rank = new Map(tree.layers.flatMap((row, index) => row.map((name) => [name, index])));
  const faults = [];
  const rootFolder = join(base, tree.root);
  for (const absolute of filesBelow(rootFolder).sort()) {
    const file = relative(rootFolder, absolute);
    const shown = join(tree.root, file);
    const text = readFileSync(absolute, "utf8");
    const lines = text.split("\n").length - (text.endsWith("\n") ? 1 : 0);
    if (lines > maxFileLines && !tree.longFiles.includes(file)) {
      faults.push(`${shown}: ${lines} lines, over ${maxFileLines}`);
    }
    if (!tree.sources.test(file)) continue;
    const own = layerName(file);
    if (!rank.has(own)) {
      faults.push(`${shown}: ${own} is in no layer of ${tree.root}`);
      continue;
    }
    for (const { target, line } of tree.imports(text, file, rootFolder)) {
      const other = layerName(target);
      if (target.startsWith("..")) faults.push(`${shown}:${line}: imports ${target}, outside ${tree.root}`);
      else if (!rank.has(other)) faults.push(`${shown}:${line}: imports ${target}, in no layer`);
      else if (other !== own && rank.get(other) >= rank.get(own)) {
        const how = rank.get(other) === rank.get(own) ? "a peer" : "a layer above";
        faults.push(`${shown}:${line}: ${own} imports ${target}, ${how}`);
      }
    }
    for (const { name, line, lines: length } of tree.functions(text, file)) {
      if (length > maxFunctionLines && !tree.longFunctions.includes(`${file}:${name}`)) {
        faults.push(`${shown}:${line}: ${name} is ${length} lines, over ${maxFunctionLines}`);
      }
    }
  }
  return faults;
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const repository = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
  const asked = process.argv.slice(2);
  const unknown = asked.filter((root) => !trees.some((tree) => tree.root === root));
  if (unknown.length > 0) {
    console.error(`check-layers: no tree ${unknown.join(", ")}; the trees: ${trees.map((t) => t.root).join(", ")}`);
    process.exit(2);
  }
  const chosen = asked.length === 0 ? trees : trees.filter((tree) => asked.includes(tree.root));
  const faults = chosen.flatMap((tree) => checkTree(tree, repository));
  for (const fault of faults) console.log(fault);
  if (faults.length > 0) process.exit(1);
  console.log(`check-layers: ${chosen.map((tree) => tree.root).join(", ")} in order`);
}
