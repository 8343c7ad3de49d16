// @vitest-environment node
// Every colour class the page uses must exist in the configured theme: a
// class outside it generates no CSS, and the element silently takes the
// inherited (grey or black) colour instead.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import postcss from "postcss";
import tailwindcss from "tailwindcss";
import { describe, expect, it } from "vitest";
import config from "../tailwind.config.js";

const SRC = join(__dirname);
const COLOUR_CLASS =
  /(?<![\w-])(?:[a-z-]+:)*((?:text|bg|border(?:-[trblxy])?|ring(?:-offset)?|accent|divide|outline|placeholder|from|via|to|fill|stroke|caret|decoration|shadow)-[a-z]+-\d{2,3}(?:\/\d{1,3})?)(?![\w-])/g;

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((e) => {
    const path = join(folder, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.(tsx?|css)$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

/** The colour classes used in the page's sources, without their variants, with a file that uses each. */
function usedColourClasses(): Map<string, string> {
  const used = new Map<string, string>();
  for (const file of sources(SRC)) {
    for (const m of readFileSync(file, "utf8").matchAll(COLOUR_CLASS)) if (!used.has(m[1])) used.set(m[1], file);
  }
  return used;
}

// A rule's selector starts with the escaped class and a blank (".divide-x > …" included).
const selector = (cls: string) => `.${cls.replace(/\//g, "\\/")}`;

describe("colour classes", () => {
  it("every colour class used in the page has CSS in the configured theme", async () => {
    const used = usedColourClasses();
    expect(used.size).toBeGreaterThan(20);
    const { css } = await postcss([tailwindcss({ ...config, content: [{ raw: [...used.keys()].join(" "), extension: "html" }] })]).process(
      "@tailwind utilities;",
      { from: undefined },
    );
    const missing = [...used].filter(([cls]) => !css.includes(`${selector(cls)} `)).map(([cls, file]) => `${cls} (${file.slice(SRC.length + 1)})`);
    expect(missing).toEqual([]);
  });
});
