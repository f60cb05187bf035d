// Shared text rules: byte counts and rates in units of 1000, counted words, and error texts.

const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

export interface Amount {
  value: string;
  unit: string;
}

function amount_text(a: Amount): string {
  return `${a.value} ${a.unit}`;
}

export function format_bytes(bytes: number): Amount {
  let value = Math.max(bytes, 0);
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 100 ? 0 : 1;
  // toFixed rounds the exact binary value, so a quotient just below a tie rounds down and a true tie up.
  let text = value.toFixed(decimals);
  if (Number(text) >= 1000 && unit < UNITS.length - 1) {
    text = "1.0";
    unit += 1;
  }
  return { value: text, unit: UNITS[unit] };
}

export function format_bytes_text(bytes: number): string {
  return amount_text(format_bytes(bytes));
}

export function format_rate(bytes_per_second: number): Amount {
  const a = format_bytes(bytes_per_second);
  return { value: a.value, unit: `${a.unit}/s` };
}

export function format_rate_text(bytes_per_second: number): string {
  return amount_text(format_rate(bytes_per_second));
}

// en-US grouping: a comma every three digits.
export function group_digits(n: number): string {
  return Math.trunc(n)
    .toString()
    .replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

export function count_label(n: number, word: string): string {
  return `${group_digits(n)} ${n === 1 ? word : `${word}s`}`;
}

export function capitalize_first(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

export function failure_detail(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string")
    return (failure as { message: string }).message;
  return String(failure);
}

export function error_text(failure: unknown): string {
  return capitalize_first(failure_detail(failure));
}
