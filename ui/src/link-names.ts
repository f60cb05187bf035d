// How a link's name is shortened when its line is too narrow: adapters of one kind often have names that
// differ only at the end ("Docking station Ethernet 2", "Docking station Ethernet 10"), so the end that tells
// a name from the others stays in view and the beginning gives way.
import type { LinkStatus } from "./types";

const WORD = /[\p{L}\p{N}]/u;
const DIGIT = /\p{N}/u;

// Same class of character for a word: letters with letters, digits with digits ("wlan" "0").
function same_run(a: string, b: string): boolean {
  return WORD.test(a) && WORD.test(b) && DIGIT.test(a) === DIGIT.test(b);
}

// The start of the run of letters or digits that holds position `at`; from a blank or a sign, the run
// before it.
function run_start(name: string, at: number): number {
  let i = at;
  while (i > 0 && !WORD.test(name[i])) i -= 1;
  while (i > 0 && same_run(name[i - 1], name[i])) i -= 1;
  return i;
}

// A tail this short ("2", "10") reads better with the word before it ("Ethernet 2").
const SHORT_TAIL = 4;

// [head, tail]: the tail starts at the word in which the name first differs from the most alike other name
// and is always shown; the head may end in "…". A name that shares no beginning with another, or that
// differs from it within its first word, has an empty tail and is shortened at its end.
export function name_parts(name: string, others: readonly string[]): [string, string] {
  let shared = 0;
  for (const other of others) {
    if (other === name) continue;
    let i = 0;
    while (i < name.length && i < other.length && name[i] === other[i]) i += 1;
    shared = Math.max(shared, i);
  }
  if (shared === 0 || name.length < 2) return [name, ""];
  let start = run_start(name, Math.min(shared, name.length - 1));
  let end = start;
  while (end < name.length && WORD.test(name[end])) end += 1;
  if (end - start < SHORT_TAIL && start > 0) {
    let i = start - 1;
    while (i > 0 && !WORD.test(name[i])) i -= 1;
    while (i > 0 && WORD.test(name[i - 1])) i -= 1;
    start = i;
  }
  return start === 0 ? [name, ""] : [name.slice(0, start), name.slice(start)];
}

// The hover text of a network: its whole name, and the adapter's description when that says more.
export function link_tooltip(link: Pick<LinkStatus, "name" | "description">): string {
  const description = link.description?.trim();
  return description && description !== link.name ? `${link.name}\n${description}` : link.name;
}
