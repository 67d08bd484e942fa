// Names (a company, a job, a site) inside the worker's lines. A name may run right to left; shown as part of
// an English line it would take the words and figures beside it into its own run ("19:49 · name left"), so
// each place the line gives it is set apart (<bdi>). The line itself stays as the worker wrote it.

import type { ComponentChildren } from "preact";

const WORD_CHARACTER = /[\p{L}\p{M}\p{N}]/u;

// Whether `name` at `at` stands as a whole word: a name beginning or ending with a letter is not a piece
// of a longer word ("Co" in "Company").
function standsAlone(text: string, name: string, at: number): boolean {
  const end = at + name.length;
  const before = [...text.slice(Math.max(0, at - 2), at)].at(-1) ?? "";
  const after = [...text.slice(end, end + 2)][0] ?? "";
  const first = [...name][0] ?? "";
  const last = [...name].at(-1) ?? "";
  const joinsBefore = WORD_CHARACTER.test(first) && WORD_CHARACTER.test(before);
  const joinsAfter = WORD_CHARACTER.test(last) && WORD_CHARACTER.test(after);
  return !joinsBefore && !joinsAfter;
}

export function withNames(text: string, names: readonly (string | null | undefined)[]): ComponentChildren {
  // The longest first, so a name that holds another is set apart whole.
  const wanted = names.filter((name): name is string => !!name).sort((a, b) => b.length - a.length);
  if (wanted.length === 0) return text;
  const parts: ComponentChildren[] = [];
  let plainFrom = 0;
  let at = 0;
  while (at < text.length) {
    const name = wanted.find((candidate) => text.startsWith(candidate, at) && standsAlone(text, candidate, at));
    if (name === undefined) {
      at += 1;
      continue;
    }
    if (plainFrom < at) parts.push(text.slice(plainFrom, at));
    parts.push(<bdi key={at}>{name}</bdi>);
    at += name.length;
    plainFrom = at;
  }
  if (parts.length === 0) return text;
  if (plainFrom < text.length) parts.push(text.slice(plainFrom));
  return <>{parts}</>;
}
