// @vitest-environment node
// Every colour class the page uses must exist in the configured theme: a
// class outside it generates no CSS, and the element silently takes the
// inherited (grey or black) colour instead.
import postcss from "postcss";
import tailwindcss, { type Config } from "tailwindcss";
import { describe, expect, it } from "vitest";

// The page's sources as text, by path from this folder; the theme as the build reads it.
const SOURCES = import.meta.glob<string>(["./**/*.{ts,tsx,css}", "!./**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});
const config = Object.values(import.meta.glob<Config>("../tailwind.config.js", { import: "default", eager: true }))[0];
const COLOUR_CLASS =
  /(?<![\w-])(?:[a-z-]+:)*((?:text|bg|border(?:-[trblxy])?|ring(?:-offset)?|accent|divide|outline|placeholder|from|via|to|fill|stroke|caret|decoration|shadow)-[a-z]+-\d{2,3}(?:\/\d{1,3})?)(?![\w-])/g;

/** The colour classes used in the page's sources, without their variants, with a file that uses each. */
function usedColourClasses(): Map<string, string> {
  const used = new Map<string, string>();
  for (const [file, text] of Object.entries(SOURCES)) {
    for (const m of text.matchAll(COLOUR_CLASS)) if (!used.has(m[1])) used.set(m[1], file);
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
    const missing = [...used].filter(([cls]) => !css.includes(`${selector(cls)} `)).map(([cls, file]) => `${cls} (${file.slice(2)})`);
    expect(missing).toEqual([]);
  });
});
