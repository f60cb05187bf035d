// The DNS editor's text: entries apart at any run of blanks and commas; the core validates the addresses.
export function split_dns(text: string): string[] {
  return text.split(/[\s,]+/).filter((piece) => piece.length > 0);
}

export const EMPTY_DNS_MESSAGE = "Add at least one DNS server.";
