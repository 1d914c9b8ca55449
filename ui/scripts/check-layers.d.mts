// The checker's interface, for the tests that drive it (the checker itself is plain
// JavaScript, so that node runs it without a build).
export interface Found {
  target: string;
  line: number;
}
export interface FunctionSpan {
  name: string;
  line: number;
  lines: number;
}
export interface Tree {
  root: string;
  layers: string[][];
  sources: RegExp;
  imports: (text: string, file: string, rootFolder: string) => Found[];
  functions: (text: string, file: string) => FunctionSpan[];
  longFiles: string[];
  longFunctions: string[];
}
export const maxFileLines: number;
export const maxFunctionLines: number;
export const trees: Tree[];
export function typescriptImports(text: string, file: string): Found[];
export function typescriptFunctions(text: string, file: string): FunctionSpan[];
export function cppIncludes(text: string, file: string, rootFolder: string): Found[];
export function cppFunctions(text: string, file?: string): FunctionSpan[];
export function checkTree(tree: Tree, base: string): string[];
