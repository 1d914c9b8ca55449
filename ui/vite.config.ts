import { brotliCompressSync, constants } from "node:zlib";
import { defineConfig, type Plugin } from "vitest/config";
import preact from "@preact/preset-vite";

// The test runner's reporter groups errors with Map.groupBy, which Node 20 lacks; the
// machines here run Node 20, so the runner's own process gets the missing function.
if (typeof (Map as { groupBy?: unknown }).groupBy !== "function") {
  Object.defineProperty(Map, "groupBy", {
    value<K, T>(items: Iterable<T>, key: (item: T, index: number) => K): Map<K, T[]> {
      const groups = new Map<K, T[]>();
      let index = 0;
      for (const item of items) {
        const k = key(item, index++);
        const group = groups.get(k);
        if (group) group.push(item);
        else groups.set(k, [item]);
      }
      return groups;
    },
  });
}

/** The script and style sheet together must stay within this many bytes after brotli. */
const pageBudget = 45 * 1024;

/** Prints the brotli sizes of the script and style sheet, and fails the build over budget. */
function pageSize(): Plugin {
  return {
    name: "page-size",
    apply: "build",
    generateBundle(_options, bundle) {
      let total = 0;
      for (const [fileName, output] of Object.entries(bundle)) {
        if (!/\.(js|css)$/.test(fileName)) continue;
        const source = output.type === "chunk" ? output.code : output.source;
        const size = brotliCompressSync(Buffer.from(source), {
          params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
        }).length;
        total += size;
        this.info(`${fileName}: ${(size / 1024).toFixed(1)} KB brotli`);
      }
      const line = `script + style sheet: ${(total / 1024).toFixed(1)} KB brotli (budget ${pageBudget / 1024} KB)`;
      if (total > pageBudget) this.error(line);
      console.log(`\n${line}`);
    },
  };
}

export default defineConfig({
  plugins: [preact(), pageSize()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    reportCompressedSize: true,
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    passWithNoTests: true,
  },
});
